#!/bin/sh
# Certificates for the tests of pinned keys and client certificates, made with openssl in DIR:
#   clientca.pem            the authority a server trusts for its clients
#   client.pem client.key   a client certificate (CN=alice) from it and its key
#   client-locked.key       the same key, encrypted with the pass phrase "open sesame"
#   other.key               a key of no certificate here
#   self.pem self.key       a self-signed server certificate for mail.example.test
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
key="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
openssl req -x509 $key -keyout clientca.key -out clientca.pem -days 2 -subj "/CN=Tessaline test clients" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -new $key -keyout client.key -out client.csr -subj "/CN=alice" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n' > client.ext
openssl x509 -req -in client.csr -CA clientca.pem -CAkey clientca.key -CAcreateserial -days 2 -sha256 \
  -extfile client.ext -out client.pem 2>/dev/null
openssl pkey -in client.key -aes256 -passout pass:"open sesame" -out client-locked.key
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out other.key 2>/dev/null
openssl req -x509 $key -keyout self.key -out self.pem -days 2 -subj "/CN=mail.example.test" \
  -addext "subjectAltName=DNS:mail.example.test" 2>/dev/null
chmod 644 ./*.key
