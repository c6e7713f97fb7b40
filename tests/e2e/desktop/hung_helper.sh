#!/bin/sh
# A helper that never answers: it says it started, then waits until the test's release file appears or the
# test's folder is gone.
release="${LIRVEX_E2E_RELEASE:?}"
: >"$release.started"
while [ ! -e "$release" ] && [ -d "$(dirname "$release")" ]; do sleep 0.2; done
exit 1
