'use strict';
// SMTPS sink for the integration tests: implicit TLS, AUTH PLAIN with one user,
// every accepted message written as one file into a maildir.
// Settings come from the environment so no secret shows in the process list:
//   SINK_PORT SINK_KEY SINK_CERT SINK_USER SINK_PASSWORD SINK_MAILDIR [SINK_HOST]
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const { SMTPServer } = require('smtp-server');

function need(name) {
  const v = process.env[name];
  if (!v) {
    console.error(`sink: ${name} is not set`);
    process.exit(2);
  }
  return v;
}

const host = process.env.SINK_HOST || '127.0.0.1';
const port = Number(need('SINK_PORT'));
const user = need('SINK_USER');
const password = need('SINK_PASSWORD');
const maildir = need('SINK_MAILDIR');
// Messages are written in a sibling directory first and renamed in, so a reader of
// the maildir never sees half a message.
const tmpdir = `${maildir.replace(/\/+$/, '')}.tmp`;
fs.mkdirSync(maildir, { recursive: true });
fs.mkdirSync(tmpdir, { recursive: true });

function sameSecret(a, b) {
  const x = Buffer.from(String(a));
  const y = Buffer.from(String(b));
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}

let seq = 0;
function deliver(session, raw) {
  // Envelope as a delivering agent records it, so tests can check Bcc recipients.
  const head = [`Return-Path: <${session.envelope.mailFrom ? session.envelope.mailFrom.address : ''}>`]
    .concat(session.envelope.rcptTo.map((r) => `Delivered-To: ${r.address}`))
    .join('\r\n') + '\r\n';
  seq += 1;
  const name = `${Date.now()}.${process.pid}_${String(seq).padStart(6, '0')}.eml`;
  const tmp = path.join(tmpdir, name);
  fs.writeFileSync(tmp, Buffer.concat([Buffer.from(head), raw]), { mode: 0o600 });
  fs.renameSync(tmp, path.join(maildir, name));
  return name;
}

const server = new SMTPServer({
  secure: true,
  key: fs.readFileSync(need('SINK_KEY')),
  cert: fs.readFileSync(need('SINK_CERT')),
  name: 'localhost',
  authMethods: ['PLAIN'],
  authOptional: false,
  disabledCommands: ['STARTTLS'],
  logger: false,
  onAuth(auth, session, callback) {
    if (auth.method === 'PLAIN' && sameSecret(auth.username, user) && sameSecret(auth.password, password)) {
      return callback(null, { user: auth.username });
    }
    console.log(`auth refused for ${JSON.stringify(auth.username)} from ${session.remoteAddress}`);
    return callback(new Error('Invalid username or password'));
  },
  onData(stream, session, callback) {
    const parts = [];
    stream.on('data', (c) => parts.push(c));
    stream.on('end', () => {
      if (stream.sizeExceeded) {
        const err = new Error('Message too big');
        err.responseCode = 552;
        return callback(err);
      }
      try {
        const name = deliver(session, Buffer.concat(parts));
        console.log(`delivered ${name} from ${session.envelope.mailFrom.address} to ` +
          session.envelope.rcptTo.map((r) => r.address).join(','));
        return callback(null, 'Message stored');
      } catch (e) {
        console.error(`delivery failed: ${e.message}`);
        return callback(new Error('Could not store the message'));
      }
    });
  },
});

server.on('error', (e) => {
  console.error(`sink error: ${e.message}`);
  // A port that cannot be bound leaves nothing to serve: say so by dying.
  if (!server.server || !server.server.listening) process.exit(1);
});
server.listen(port, host, () => console.log(`sink listening on ${host}:${port}`));

function shutdown() {
  server.close(() => process.exit(0));
  setTimeout(() => process.exit(0), 2000).unref();
}
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
