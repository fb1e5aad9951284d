// health_server (grpc-js): a grpc-js server with the grpc-health-check
// package's health service, for interoperability tests. It takes the same
// options as the grpc++ health_server and the grpc-go one:
//
//   node health_server.js [--listen ADDR] [--tls CERT KEY] [--mtls-ca CA]
//                         [--status SERVICE=STATUS]... [--delay-ms N]
//                         [--gzip] [--tls13-only]
//                         [--require-header NAME=VALUE]...
//                         [--require-authority NAME] [--flip-after-ms N]
//
// ADDR is HOST:PORT ("127.0.0.1:0" by default, "[::1]:0", ...) or
// "unix:PATH". STATUS is SERVING, NOT_SERVING, UNKNOWN or SERVICE_UNKNOWN;
// "" is SERVING unless given. --delay-ms holds every Check that long before
// the health service answers it. --tls13-only refuses every TLS version
// below 1.3. --require-header makes a Check fail with INVALID_ARGUMENT
// unless the request's metadata holds exactly the values given for NAME,
// in that order (a -bin header's values as base64 of the bytes grpc-js
// decoded; the values are compared joined with ", ").
// --require-authority refuses every call whose :authority is not NAME with
// PERMISSION_DENIED 'unexpected authority "GOT"', as a server behind
// virtual hosting refuses a name it does not serve. --flip-after-ms sets
// every service given with --status (and "") to SERVING that long after
// the server started, telling the Watch streams open then.
//
// grpc-js decompresses gzip requests but never compresses an answer (its
// server writes every message with the compressed flag 0). --gzip makes
// the server insist on a gzip request instead: a Check whose request did
// not come with grpc-encoding gzip fails with INVALID_ARGUMENT "request
// encoding is identity, not gzip".
//
// Once serving it writes "PORT <n>\n" on standard output (0 for a Unix
// socket) and ends when its standard input reaches end of file, so a test
// that dies takes its server with it.
'use strict';

const fs = require('fs');
const tls = require('tls');
const grpc = require('@grpc/grpc-js');
const {HealthImplementation} = require('grpc-health-check');

const STATUSES = ['UNKNOWN', 'SERVING', 'NOT_SERVING', 'SERVICE_UNKNOWN'];

function die(message) {
  process.stderr.write(`health_server (grpc-js): ${message}\n`);
  process.exit(2);
}

function parseArgs(args) {
  const o = {listen: '127.0.0.1:0', statuses: {'': 'SERVING'}, delayMs: 0,
             gzip: false, tls13Only: false, required: new Map(),
             authority: null, flipAfterMs: null};
  const need = (i, n) => {
    if (i + n >= args.length) die(`${args[i]} needs ${n} argument(s)`);
  };
  for (let i = 0; i < args.length; i++) {
    switch (args[i]) {
      case '--listen':
        need(i, 1);
        o.listen = args[++i];
        break;
      case '--tls':
        need(i, 2);
        o.cert = args[++i];
        o.key = args[++i];
        break;
      case '--mtls-ca':
        need(i, 1);
        o.mtlsCa = args[++i];
        break;
      case '--status': {
        need(i, 1);
        const text = args[++i];
        const eq = text.indexOf('=');
        if (eq < 0) die(`--status wants SERVICE=STATUS, not ${text}`);
        const status = text.slice(eq + 1);
        if (!STATUSES.includes(status)) die(`unknown status ${status}`);
        o.statuses[text.slice(0, eq)] = status;
        break;
      }
      case '--delay-ms':
        need(i, 1);
        o.delayMs = Number(args[++i]);
        if (!Number.isInteger(o.delayMs) || o.delayMs < 0) {
          die(`bad --delay-ms ${args[i]}`);
        }
        break;
      case '--require-header': {
        need(i, 1);
        const text = args[++i];
        const eq = text.indexOf('=');
        if (eq < 0) die(`--require-header wants NAME=VALUE, not ${text}`);
        const name = text.slice(0, eq);
        if (!o.required.has(name)) o.required.set(name, []);
        o.required.get(name).push(text.slice(eq + 1));
        break;
      }
      case '--require-authority':
        need(i, 1);
        o.authority = args[++i];
        break;
      case '--flip-after-ms':
        need(i, 1);
        o.flipAfterMs = Number(args[++i]);
        if (!Number.isInteger(o.flipAfterMs) || o.flipAfterMs < 0) {
          die(`bad --flip-after-ms ${args[i]}`);
        }
        break;
      case '--gzip':
        o.gzip = true;
        break;
      case '--tls13-only':
        o.tls13Only = true;
        break;
      default:
        die(`unknown argument ${args[i]}`);
    }
  }
  if (!o.cert && (o.mtlsCa || o.tls13Only)) {
    die('--mtls-ca and --tls13-only need --tls');
  }
  return o;
}

function credentials(o) {
  if (!o.cert) return grpc.ServerCredentials.createInsecure();
  // grpc-js takes no TLS version settings; Node's default minimum applies
  // to every secure context made after this.
  if (o.tls13Only) tls.DEFAULT_MIN_VERSION = 'TLSv1.3';
  const pair = {cert_chain: fs.readFileSync(o.cert),
                private_key: fs.readFileSync(o.key)};
  const ca = o.mtlsCa ? fs.readFileSync(o.mtlsCa) : null;
  return grpc.ServerCredentials.createSsl(ca, [pair], Boolean(o.mtlsCa));
}

// grpc-js drops grpc-encoding from the metadata a handler sees; this
// interceptor, the first and so handed the library's own call, copies the
// encoding the request came with into the metadata under ENCODING_KEY.
const ENCODING_KEY = 'x-peer-request-encoding';

function encodingInterceptor(method, call) {
  return new grpc.ServerInterceptingCall(call, {
    start(next) {
      next({
        onReceiveMetadata(metadata, passOn) {
          metadata.set(ENCODING_KEY, String(call.incomingEncoding));
          passOn(metadata);
        },
      });
    },
  });
}

// authorityInterceptor refuses a call whose :authority is not want before
// any handler sees it.
function authorityInterceptor(want) {
  return (method, call) => {
    const intercepting = new grpc.ServerInterceptingCall(call, {
      start(next) {
        next({
          onReceiveMetadata(metadata, passOn) {
            const got = call.getHost();
            if (got === want) {
              passOn(metadata);
              return;
            }
            intercepting.sendStatus({
              code: grpc.status.PERMISSION_DENIED,
              details: `unexpected authority ${JSON.stringify(got)}`,
            });
          },
        });
      },
    });
    return intercepting;
  };
}

// headerMismatch says how the metadata differs from the required values,
// or '' when it holds them.
function headerMismatch(metadata, required) {
  for (const name of [...required.keys()].sort()) {
    const got = metadata.get(name).map(
        (v) => (Buffer.isBuffer(v) ? v.toString('base64') : v));
    // Node's HTTP/2 server joins a repeated header's values with ", " (the
    // same field to HTTP), and grpc-js splits only -bin values again: the
    // values are compared joined.
    const have = got.join(', ');
    const want = required.get(name).join(', ');
    if (have === want) continue;
    if (got.length === 0) return `header ${name} is missing`;
    return `header ${name} is ${JSON.stringify(have)}, not ` +
           `${JSON.stringify(want)}`;
  }
  return '';
}

// A server in front of the real one whose addService wraps the health
// service's Check, so that the package's own Check still gives the answer.
function wrappingServer(server, o) {
  return {
    addService(service, impl) {
      const check = impl.check;
      server.addService(service, Object.assign({}, impl, {
        check(call, callback) {
          const mismatch = headerMismatch(call.metadata, o.required);
          if (mismatch) {
            callback({code: grpc.status.INVALID_ARGUMENT, details: mismatch});
            return;
          }
          const encoding = call.metadata.get(ENCODING_KEY)[0];
          if (o.gzip && encoding !== 'gzip') {
            callback({code: grpc.status.INVALID_ARGUMENT,
                      details: `request encoding is ${encoding}, not gzip`});
            return;
          }
          if (o.delayMs === 0) {
            check(call, callback);
            return;
          }
          const timer = setTimeout(() => check(call, callback), o.delayMs);
          call.on('cancelled', () => clearTimeout(timer));
        },
      }));
    },
  };
}

function main() {
  const o = parseArgs(process.argv.slice(2));
  const interceptors = [encodingInterceptor];
  if (o.authority !== null) interceptors.push(authorityInterceptor(o.authority));
  const server = new grpc.Server({interceptors});
  const health = new HealthImplementation(o.statuses);
  health.addToServer(wrappingServer(server, o));
  if (o.flipAfterMs !== null) {
    setTimeout(() => {
      for (const service of Object.keys(o.statuses)) {
        health.setStatus(service, 'SERVING');
      }
    }, o.flipAfterMs);
  }

  const unix = o.listen.startsWith('unix:');
  server.bindAsync(o.listen, credentials(o), (err, port) => {
    if (err) die(`listen on ${o.listen}: ${err.message}`);
    process.stdout.write(`PORT ${unix ? 0 : port}\n`);
  });

  process.stdin.on('data', () => {});
  process.stdin.on('end', () => {
    server.forceShutdown();
    process.exit(0);
  });
}

main();
