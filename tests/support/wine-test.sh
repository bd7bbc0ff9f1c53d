#!/usr/bin/env bash
# Runs a Windows Qt Test executable under wine and prints its results. Under wine a test has no console
# for Qt Test to write to, so the results go to a file (-o FILE,txt), printed afterwards.
# The caller sets up wine (WINEPREFIX, WINEPATH, DISPLAY; see scripts/test-windows). Exit code: the test's.
set -u
exe=${1:?usage: wine-test.sh EXE [ARGS...]}
shift
out=$(mktemp /tmp/verumina-wine-test.XXXXXX)
# Wine reaches the Linux file system as drive Z:.
wine "$exe" -o "Z:${out//\//\\},txt" "$@"
rc=$?
cat "$out"
rm -f "$out"
exit $rc
