// What the fake panel lists: its live channels (a few named ones first, then as many numbered
// ones as a scenario asks, up to 100,000) and their programme guide, in the shapes real panels
// send (numbers as texts where they use texts, titles and descriptions in Base64).

export const MAX_CHANNELS = 100000;

// The channels every list begins with, by stream id; `loop` names their media (panel-media.mjs).
export const SPECIAL_CHANNELS = [
  { id: 1, name: 'Demo News', loop: 'news', epg: 'demo.news' },
  { id: 2, name: 'Demo Sports', loop: 'sports', epg: 'demo.sports' },
  { id: 3, name: 'Demo Movies', loop: 'movies', epg: 'demo.movies' },
  { id: 4, name: 'Demo No Audio', loop: 'silent', epg: 'demo.noaudio', noAudio: true },
  { id: 5, name: 'Demo TS Only', loop: 'tsonly', epg: 'demo.tsonly', hlsFails: true },
];

// Channels with Dolby audio, listed after the others only when the panel is set to (`dolby`),
// so that lists and counts stay as they were everywhere else. Their ids lie above every
// numbered channel. The third offers its audio in a master playlist as AC-3 (the default) and
// as an AAC alternative (`renditions` name the loops of the video and of each audio rendition).
export const DOLBY_CHANNELS = [
  { id: 100001, name: 'Demo Dolby AC-3', loop: 'ac3', epg: 'demo.dolby.ac3' },
  { id: 100002, name: 'Demo Dolby E-AC-3', loop: 'eac3', epg: 'demo.dolby.eac3' },
  {
    id: 100003, name: 'Demo Dolby or AAC', loop: 'ac3', epg: 'demo.dolby.alternate',
    renditions: { video: 'altvideo', ac3: 'altac3', aac: 'altaac' },
  },
];

// Names a hostile scenario gives the numbered channels from id 6 on, in this order: markup,
// script, attribute breakers, bidirectional and invisible characters, a very long name.
export const HOSTILE_NAMES = [
  '<img src=x onerror="document.title=\'pwned\'">',
  '<script>window.pwned=1</script>Script TV',
  '"><svg onload=alert(1)>',
  '&lt;b&gt;Escaped&lt;/b&gt; &amp; Co',
  'javascript:alert(1)',
  'Right\u202Eto left',
  'Zero\u200Bwidth\u0000null',
  'Line\nbreak\tand tab',
  `${'Very long channel name '.repeat(20)}end`,
  '{{constructor.constructor("alert(1)")()}}',
];

const GENRES = ['News', 'Sport', 'Cinema', 'Kids', 'Música', 'Documentaire', 'Fußball', 'Ελληνικά',
  'Новости', 'ニュース', 'Arabic عربي', 'Comedy', 'Weather', 'Nature', 'Science'];

const TITLES = {
  news: ['Morning Headlines', 'World Report', 'Business Today', 'Evening News', 'Late Bulletin'],
  sports: ['Match Day Live', 'Fußball Heute', 'Tennis Highlights', 'Race Control', 'Goals Galore'],
  movies: ['The Long Night', 'Café Society', 'Return to Sender', 'Midnight Express', 'Ödland'],
  other: ['Test Pattern Hour', 'Colour Bars Special', 'Signal Check', 'Loop of the Day'],
};

const HOSTILE_TITLES = ['<b>Bold</b> <script>window.pwned=1</script>', '<img src=x onerror=alert(1)>'];

// A programme slot lasts 30 minutes; each channel's slots start at its own offset.
const SLOT_SECONDS = 1800;

function loopOfNumbered(id) {
  return ['news', 'sports', 'movies', 'plain'][id % 4];
}

// The channel with stream id `id` in a list of `count` (ids run from 1 to count), or none.
export function channelById(id, config) {
  if (config.dolby) {
    const dolby = DOLBY_CHANNELS.find((c) => c.id === id);
    if (dolby) return dolby;
  }
  if (!Number.isInteger(id) || id < 1 || id > config.channels) return null;
  const special = SPECIAL_CHANNELS[id - 1];
  if (special) return special;
  const hostile = config.hostile ? HOSTILE_NAMES[id - 1 - SPECIAL_CHANNELS.length] : undefined;
  return {
    id,
    name: hostile ?? `${GENRES[id % GENRES.length]} ${id}`,
    loop: loopOfNumbered(id),
    epg: `channel.${id}`,
  };
}

// The get_live_streams answer as JSON text; ids are numbers, or texts with `ids_as_text`.
export function liveStreamsJson(config, created) {
  const ids = [];
  for (let id = 1; id <= config.channels; id++) ids.push(id);
  if (config.dolby) ids.push(...DOLBY_CHANNELS.map((c) => c.id));
  const parts = new Array(ids.length);
  const quote = config.ids_as_text ? '"' : '';
  const tail = ',"custom_sid":"","tv_archive":0,"direct_source":"","tv_archive_duration":0}';
  for (const [index, id] of ids.entries()) {
    const ch = channelById(id, config);
    const category = (id % 5) + 1;
    parts[index] = `{"num":${index + 1},"name":${JSON.stringify(ch.name)},"stream_type":"live",` +
      `"stream_id":${quote}${id}${quote},"stream_icon":"","epg_channel_id":"${ch.epg}",` +
      `"added":"${created}","is_adult":"0","category_id":"${category}",` +
      `"category_ids":[${category}]${tail}`;
  }
  return `[${parts.join(',')}]`;
}

const base64 = (text) => Buffer.from(text, 'utf8').toString('base64');

function clockText(seconds) {
  return new Date(seconds * 1000).toISOString().slice(0, 19).replace('T', ' ');
}

function listing(ch, start, stop, title, description, stopKey, asText) {
  const stamp = (v) => (asText ? String(v) : v);
  return {
    id: String(ch.id * 100000 + (Math.floor(start / 60) % 100000)),
    epg_id: String(ch.id),
    title,
    lang: 'en',
    start: clockText(start),
    end: clockText(stop),
    description,
    channel_id: ch.epg,
    start_timestamp: stamp(start),
    [stopKey]: stamp(stop),
  };
}

// The programme guide of one channel at `now` (seconds): `limit` slots from the one on air.
export function shortEpg(ch, now, limit, config) {
  const titles = TITLES[ch.loop] ?? TITLES.other;
  const offset = (ch.id * 300) % SLOT_SECONDS;
  const first = Math.floor((now - offset) / SLOT_SECONDS);
  const out = [];
  for (let n = 0; n < limit; n++) {
    const slot = first + n;
    const start = slot * SLOT_SECONDS + offset;
    let title = `${titles[((slot % titles.length) + titles.length) % titles.length]}`;
    if (config.hostile) title = HOSTILE_TITLES[slot % HOSTILE_TITLES.length];
    const description = `${title} on ${ch.name}.`;
    out.push(listing(ch, start, start + SLOT_SECONDS, base64(title), base64(description),
      config.epg_stop_key, true));
  }
  return out;
}

// Listings that a test gave for one channel: each {title (text, sent in Base64) or title_raw
// (sent as it is, any JSON), description, start and stop (seconds from now), stop_key
// ("stop_timestamp" or "end_timestamp"), as_text (time stamps as texts, default true)} or any
// other JSON value, which is sent as it is.
export function scriptedEpg(ch, now, entries) {
  return entries.map((e) => {
    if (e === null || typeof e !== 'object' || Array.isArray(e) || !('start' in e)) return e;
    const title = 'title_raw' in e ? e.title_raw : base64(String(e.title ?? ''));
    const start = Math.floor(now + e.start);
    const stop = Math.floor(now + (e.stop ?? e.start + SLOT_SECONDS));
    return listing(ch, start, stop, title, base64(String(e.description ?? '')),
      e.stop_key ?? 'stop_timestamp', e.as_text ?? true);
  });
}
