// The fake world: HTTPS (and plain HTTP) servers on loopback addresses, a log of every request
// they saw, routes that scenario modules register, responses scripted by tests, and control
// operations that the tests call through the world's standard input.
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import { expand, renderBody } from './bodies.mjs';
import { createProxy } from './proxy.mjs';

const LOG_LIMIT = 20000;

export class World {
  constructor({ certs, media }) {
    this.certs = certs;
    this.media = media;
    this.hosts = [];        // {address, https, http, silent, untrusted, proxy} (ports)
    this.servers = [];
    this.sockets = new Set();
    this.routes = [];       // {pattern: RegExp on the path, handler(ctx, match)}
    this.scripts = new Map(); // path -> {responses, next}
    this.ops = new Map();   // control operation name -> async (command) => result
    this.log = [];
    this.nextRequest = 1;
    this.nextSocket = 1;
    this.socketIds = new WeakMap();
    this.waiters = new Set();
    this.tunnelPorts = new Set(); // local ports of the open tunnels of the proxies (proxy.mjs)
    this.addOp('script', (c) => this.script(c.path, c.responses));
    this.addOp('requests', (c) => ({ requests: this.matching(c) }));
    this.addOp('wait', (c) => this.waitFor(c));
    this.addOp('clear_log', () => { this.log = []; return {}; });
  }

  addRoute(pattern, handler) { this.routes.push({ pattern, handler }); }
  addOp(name, fn) { this.ops.set(name, fn); }

  origin(scheme, index = 0) {
    const host = this.hosts[index];
    if (!host) throw new Error(`no host ${index}`);
    return `${scheme}://${host.address}:${scheme === 'https' ? host.https : host.http}`;
  }

  // Starts the listeners of one loopback address; `port` 0 picks free ports.
  async listen(address, port = 0) {
    const host = { address };
    const handler = (scheme) => (req, res) => this.handle(scheme, this.hosts.indexOf(host), req, res);
    const options = { ...this.certs.server, requestTimeout: 0, headersTimeout: 0 };
    const untrusted = { ...this.certs.untrusted, requestTimeout: 0, headersTimeout: 0 };
    host.https = await this.start(https.createServer(options, handler('https')), address, port);
    host.http = await this.start(http.createServer({ requestTimeout: 0 }, handler('http')), address);
    // Accepts connections and never says a word, not even the TLS handshake.
    host.silent = await this.start(net.createServer(() => {}), address);
    host.untrusted = await this.start(https.createServer(untrusted, handler('https')), address);
    host.proxy = await this.start(createProxy(this, host), address);
    this.hosts.push(host);
    return host;
  }

  start(server, address, port = 0) {
    server.on('connection', (socket) => {
      this.sockets.add(socket);
      socket.on('error', () => {});
      socket.on('close', () => this.sockets.delete(socket));
    });
    server.on('tlsClientError', () => {});
    this.servers.push(server);
    return new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(port, address, () => resolve(server.address().port));
    });
  }

  close() {
    for (const server of this.servers) server.close();
    for (const socket of this.sockets) socket.destroy();
  }

  socketId(socket) {
    let id = this.socketIds.get(socket);
    if (id === undefined) {
      id = this.nextSocket++;
      this.socketIds.set(socket, id);
      socket.on('close', () => {
        for (const entry of this.log) if (entry.connection === id) entry.closed = true;
        this.changed();
      });
    }
    return id;
  }

  record(scheme, hostIndex, req) {
    const headers = [];
    for (let i = 0; i < req.rawHeaders.length; i += 2) {
      headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
    }
    const entry = {
      id: this.nextRequest++, scheme, host: hostIndex, method: req.method, path: req.url,
      httpVersion: req.httpVersion, headers, connection: this.socketId(req.socket),
      proxied: scheme !== 'proxy' && this.tunnelPorts.has(req.socket.remotePort),
      closed: false, finished: false,
    };
    this.log.push(entry);
    if (this.log.length > LOG_LIMIT) this.log.shift();
    this.changed();
    return entry;
  }

  handle(scheme, hostIndex, req, res) {
    const url = new URL(req.url, 'http://x');
    const entry = this.record(scheme, hostIndex, req);
    res.on('finish', () => { entry.finished = true; this.changed(); });
    const ctx = { world: this, scheme, host: hostIndex, req, res, url, entry };
    try {
      this.dispatch(ctx, url.pathname);
    } catch (err) {
      process.stderr.write(`fake world: ${err.stack}\n`);
      if (!res.headersSent) res.writeHead(500);
      res.end();
    }
  }

  dispatch(ctx, pathname) {
    const script = this.scripts.get(pathname);
    if (script) {
      const spec = script.responses[Math.min(script.next, script.responses.length - 1)];
      script.next++;
      return this.serve(ctx, spec);
    }
    for (const { pattern, handler } of this.routes) {
      const match = pathname.match(pattern);
      if (match) return handler(ctx, match);
    }
    return this.serve(ctx, { status: 404, body: 'not found' });
  }

  // Serves a response described in JSON: status, headers, body (see renderBody), and what
  // happens after the body: `stall` keeps the connection open without ending the response,
  // `cut` destroys the connection; `chunked` sends no Content-Length; `delay_ms` waits first.
  serve(ctx, spec) {
    const { res } = ctx;
    const go = () => {
      const body = renderBody(spec.body, this);
      const headers = {};
      for (const [name, value] of Object.entries(spec.headers ?? {})) {
        headers[name] = expand(String(value), this);
      }
      const status = spec.status ?? 200;
      const bodyless = status === 204 || status === 304 || ctx.req.method === 'HEAD';
      if (!spec.chunked && !spec.stall && !spec.cut && !bodyless && !('Content-Length' in headers)) {
        headers['Content-Length'] = body.length;
      }
      res.writeHead(status, headers);
      if (bodyless) return res.end();
      if (spec.stall || spec.cut) {
        res.flushHeaders();
        if (body.length) res.write(body);
        if (spec.cut) setImmediate(() => ctx.req.socket.destroy());
        return;
      }
      res.end(body);
    };
    if (spec.delay_ms) {
      const timer = setTimeout(go, spec.delay_ms);
      res.on('close', () => clearTimeout(timer));
    } else {
      go();
    }
  }

  script(path, responses) {
    if (!path || !Array.isArray(responses) || responses.length === 0) {
      throw new Error('script needs a path and responses');
    }
    this.scripts.set(path, { responses, next: 0 });
    return {};
  }

  matching({ prefix = '', closed, finished }) {
    return this.log.filter((e) => e.path.startsWith(prefix) &&
      (closed === undefined || e.closed === closed) &&
      (finished === undefined || e.finished === finished));
  }

  // Answers once `count` requests match, or fails after `timeout_ms`.
  waitFor(command) {
    const count = command.count ?? 1;
    return new Promise((resolve, reject) => {
      const waiter = () => {
        const found = this.matching(command);
        if (found.length < count) return false;
        clearTimeout(timer);
        this.waiters.delete(waiter);
        resolve({ requests: found });
        return true;
      };
      const timer = setTimeout(() => {
        this.waiters.delete(waiter);
        reject(new Error('timed out waiting for requests'));
      }, command.timeout_ms ?? 30000);
      if (!waiter()) this.waiters.add(waiter);
    });
  }

  changed() {
    for (const waiter of [...this.waiters]) waiter();
  }
}
