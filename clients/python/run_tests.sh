#!/usr/bin/env bash
# Installs clients/python into a virtual environment as a user would (pip, offline: the build
# backend is Debian's setuptools, seen through --system-site-packages, as is python3-scrapy), then
# runs its tests against a real web-render serve.
#
#   clients/python/run_tests.sh WORK_DIR WEB_RENDER
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work=$1
export K27_WEB_RENDER=$2
# Debian's interpreter, whose python3-* packages the tests use, whatever else is on PATH.
python=/usr/bin/python3
rm -rf "$work/venv" "$work/source"
"$python" -m venv --system-site-packages "$work/venv"
# A copy to build from: the build leaves its files beside the sources, and the sources stay clean.
mkdir -p "$work/source"
cp -r "$here/pyproject.toml" "$here/README.md" "$here/k27_web_render" "$work/source/"
"$work/venv/bin/pip" install --quiet --no-index --no-build-isolation --no-deps "$work/source"
cd "$here/tests"
# The installed package, not the source tree's, is what the tests import.
exec "$work/venv/bin/python" -m unittest -v test_client test_scrapy
