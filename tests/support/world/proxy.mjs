// The world's HTTP proxy: it opens CONNECT tunnels to any address and logs each CONNECT (and any
// other request, which it refuses) as a request of scheme "proxy". A proxy only ever sees the
// tunnel's "host:port", so its log shows what a real proxy's log would hold.
// It remembers the local ports of the tunnels that are open, so that the world can mark the
// requests that reached its own servers through a tunnel (`proxied` in the request log).
import http from 'node:http';
import net from 'node:net';

// Answers the proxy's server for `host` (not yet listening) of `world`.
export function createProxy(world, host) {
  const server = http.createServer({ requestTimeout: 0 }, (req, res) => {
    world.record('proxy', world.hosts.indexOf(host), req);
    res.writeHead(405);
    res.end();
  });
  server.on('connect', (req, client, head) => {
    world.record('proxy', world.hosts.indexOf(host), req);
    const colon = req.url.lastIndexOf(':');
    const upstream = net.connect(Number(req.url.slice(colon + 1)), req.url.slice(0, colon), () => {
      const port = upstream.localPort;
      world.tunnelPorts.add(port);
      upstream.once('close', () => world.tunnelPorts.delete(port));
      client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      upstream.write(head);
      upstream.pipe(client);
      client.pipe(upstream);
    });
    const end = () => { upstream.destroy(); client.destroy(); };
    upstream.on('error', end);
    client.on('error', end);
    client.on('close', end);
    upstream.on('close', end);
  });
  return server;
}
