// A real OAuth 2.0 authorization server for the tests: oidc-provider over HTTPS on 127.0.0.1,
// on a free port, with the certificate and key it is given (scripts/oauth-provider.sh makes
// them from a throwaway CA). Once it listens it writes "PORT\n" to READY_FILE (atomically).
//
//   node server.mjs CERT KEY READY_FILE
//
// Clients:
//   tessaline-test        public native client (no secret, PKCE S256), loopback redirect
//                         http://127.0.0.1/callback (any port), the device grant, refresh tokens
//   tessaline-short-lived the same, whose refresh tokens last 3 seconds
//   mail-servers          confidential (secret "mail-servers-secret"), no grants: it may only
//                         introspect, which is what the mail servers do with each token
// Accounts: devInteractions takes any login name; the account id (sub) is that name.
import { readFileSync, renameSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import Provider from 'oidc-provider';

const [cert, key, readyFile] = process.argv.slice(2);
if (!readyFile) {
  console.error('usage: node server.mjs CERT KEY READY_FILE');
  process.exit(2);
}

const nativeClient = (clientId) => ({
  client_id: clientId,
  application_type: 'native',
  token_endpoint_auth_method: 'none',
  grant_types: ['authorization_code', 'refresh_token', 'urn:ietf:params:oauth:grant-type:device_code'],
  response_types: ['code'],
  redirect_uris: ['http://127.0.0.1/callback'],
});

const server = https.createServer({ cert: readFileSync(cert), key: readFileSync(key) });
server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  const provider = new Provider(`https://127.0.0.1:${port}`, {
    clients: [
      nativeClient('tessaline-test'),
      nativeClient('tessaline-short-lived'),
      {
        client_id: 'mail-servers',
        client_secret: 'mail-servers-secret',
        grant_types: [],
        response_types: [],
        redirect_uris: [],
      },
    ],
    scopes: ['openid', 'offline_access', 'mail'],
    features: {
      devInteractions: { enabled: true },
      deviceFlow: { enabled: true },
      introspection: { enabled: true },
      revocation: { enabled: true },
    },
    pkce: { required: () => true, methods: ['S256'] },
    ttl: {
      AccessToken: 600,
      DeviceCode: 120,
      RefreshToken: (ctx, token, client) => (client.clientId === 'tessaline-short-lived' ? 3 : 3600),
    },
    cookies: { keys: ['tessaline-test-cookie-key'] },
  });
  // The test's own server, on loopback: the warnings about development settings say nothing new.
  provider.on('server_error', (ctx, error) => console.error('server_error', error));
  server.on('request', provider.callback());
  writeFileSync(`${readyFile}.tmp`, `${port}\n`);
  renameSync(`${readyFile}.tmp`, readyFile);
});
