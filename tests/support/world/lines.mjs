// Lines of a stream, each ended by "\n" alone. Node's readline also ends a line at "\r", and
// from Node 24 on at U+2028 and U+2029, which JSON text may carry unescaped inside its strings:
// a command holding one would arrive in two broken halves.
import { StringDecoder } from 'node:string_decoder';

// Calls onLine(text) for each line of `stream` (UTF-8; a character cut between two chunks is
// kept whole), then onEnd() once the stream ends, after a last line that had no "\n".
export function readLines(stream, onLine, onEnd = () => {}) {
  const decoder = new StringDecoder('utf8');
  let tail = '';
  const take = (text) => {
    let start = 0;
    for (let end; (end = text.indexOf('\n', start)) !== -1; start = end + 1) {
      const line = tail + text.slice(start, end);
      tail = '';
      onLine(line);
    }
    tail += text.slice(start);
  };
  stream.on('data', (chunk) => take(decoder.write(chunk)));
  stream.on('end', () => {
    take(decoder.end());
    if (tail !== '') onLine(tail);
    tail = '';
    onEnd();
  });
}
