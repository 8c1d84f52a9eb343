#!/usr/bin/env bash
# Exits 0 when the local service on 127.0.0.1:PORT answers a request, as scripts/run.sh waits for
# it: a HEAD of its home page, read to the end. A bare connection that sends nothing would do to
# see the port open, but the service logs such a connection as one closed without a request.
#   scripts/service-answers.sh PORT
set -uo pipefail
port=${1:?usage: service-answers.sh PORT}
{ exec 3<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null || exit 1
printf 'HEAD / HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$port" >&3
IFS= read -r -t 2 status <&3 || exit 1
# The rest of the answer, so that the service's close meets no unread bytes.
while IFS= read -r -t 2 _ <&3; do :; done
[[ $status == "HTTP/1."[01]" 200"* ]]
