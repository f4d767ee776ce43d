#!/usr/bin/env bash
# The service's OpenAPI document: as the binary makes it, valid by the npm validator in node/, and
# the same as the copy in docs/.
#
#   openapi_check.sh WEB_RENDER NODE_DIR DOCS_COPY VALIDATE_JS
#
# Exits 77 (ctest's skip) when node or the validator is not installed, saying so.
set -euo pipefail
web_render=$1 node_dir=$2 copy=$3 validate=$4
if ! command -v node >/dev/null 2>&1; then
  echo "SKIPPED: no node on PATH (scripts/install-deps installs it)"
  exit 77
fi
if [ ! -f "$node_dir/node_modules/@seriousme/openapi-schema-validator/package.json" ]; then
  echo "SKIPPED: the OpenAPI validator is not in $node_dir (scripts/install-deps installs it)"
  exit 77
fi
made=$(mktemp --suffix=.json)
trap 'rm -f "$made"' EXIT
"$web_render" serve --openapi > "$made"
node "$validate" "$node_dir" "$made"
if ! cmp -s "$made" "$copy"; then
  echo "$copy is not the document the service serves; make it again with:"
  echo "  web-render serve --openapi > docs/web-render-openapi.json"
  diff <(head -c 20000 "$copy") <(head -c 20000 "$made") | head -20 || true
  exit 1
fi
echo "$copy is the document the service serves"
