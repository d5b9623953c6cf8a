// Answers the cases of url_cases.json with the URL parser of Node (the URL Standard's parser
// that web pages use), for url_test.cpp to compare with ours. Prints one JSON document.
import { readFileSync } from 'node:fs';

const cases = JSON.parse(readFileSync(process.argv[2], 'utf8'));

function describe(input, base) {
    let url;
    try {
        url = base === undefined ? new URL(input) : new URL(input, base);
    } catch {
        return null;
    }
    return {
        href: url.href,
        origin: url.origin,
        host: url.host,
        hostname: url.hostname,
        port: url.port,
        pathname: url.pathname,
        search: url.search,
        hash: url.hash,
        username: url.username,
        password: url.password,
    };
}

const answer = {
    urls: cases.urls.map((group) => group.inputs.map((c) => describe(typeof c === "string" ? c : c.input, group.base))),
    components: cases.components.map((text) => encodeURIComponent(text)),
    forms: cases.forms.map((pairs) => new URLSearchParams(pairs).toString()),
};
process.stdout.write(JSON.stringify(answer));
