#!/usr/bin/env bash
# Front end: lint (the rules of React hooks), unit tests (Vitest), the production build, then user journeys
# and screenshots in Debian's Chromium (never a downloaded browser). Screenshots land in build/ui-screenshots/.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$here/ui"

stamp="node_modules/.lock-stamp"
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
  npm ci --no-audit --no-fund --ignore-scripts=false >/dev/null
  cp package-lock.json "$stamp"
fi

npx eslint --max-warnings 0 .
npx vitest run
npm run build
UI_SCREENSHOTS="$here/build/ui-screenshots" node e2e/journeys.mjs
