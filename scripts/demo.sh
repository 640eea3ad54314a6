#!/bin/sh
# make demo: vellmoor at work against a private Dovecot on 127.0.0.1, in the
# foreground, until Ctrl-C. The server and its mail are made afresh each time
# by the integration tests' fixture (tests/support/dovecot.h); the Maildir,
# the status database and the configuration go to <build>/demo.
set -eu
build=${1:-build}
if ! command -v dovecot >/dev/null 2>&1 && [ ! -x /usr/sbin/dovecot ] &&
  [ ! -x /usr/local/sbin/dovecot ]; then
  echo "make demo: Dovecot is not installed (scripts/install_deps.sh installs it)" >&2
  exit 1
fi
exec "$build/tests/demo/vellmoor_demo" "$build"
