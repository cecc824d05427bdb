#!/usr/bin/env bash
# Checks, right after the installs, that every module our Python and Node.js helpers
# import can really be loaded, so a package missing on a fresh machine fails here with its
# name instead of deep inside a test run. Python helpers are loaded by Debian's python3
# (the one the packages install into); a module is imported for real, since a package can
# be present and still fail at import for a dependency it only recommends. Node.js
# helpers resolve their packages from tests/interop/node_modules, as the tests run them.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
fail=0

py=/usr/bin/python3
[ -x "$py" ] || py=$(command -v python3)
mapfile -t pyfiles < <(find tests tools bench scripts -name '*.py' -not -path '*/node_modules/*' | sort)
if [ ${#pyfiles[@]} -gt 0 ]; then
  "$py" - "${pyfiles[@]}" <<'PY' || fail=1
import ast, importlib, sys
bad = 0
for path in sys.argv[1:]:
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    names = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            names.update(a.name for a in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            names.add(node.module)
    for name in sorted(names):
        try:
            importlib.import_module(name)
        except Exception as e:  # any failure at import time counts, not only a missing module
            print(f"check-imports: {path}: python module '{name}' does not load: {e!r}")
            bad = 1
sys.exit(bad)
PY
fi

if command -v node >/dev/null 2>&1; then
  mapfile -t jsfiles < <(find tests/interop bench tools -name '*.js' -not -path '*/node_modules/*' | sort)
  if [ ${#jsfiles[@]} -gt 0 ]; then
    node - "$here/tests/interop/node_modules" "${jsfiles[@]}" <<'JS' || fail=1
const fs = require("fs");
const path = require("path");
const builtin = new Set(require("module").builtinModules);
const [modules, ...files] = process.argv.slice(2);
let bad = 0;
for (const file of files) {
  const text = fs.readFileSync(file, "utf8");
  for (const m of text.matchAll(/require\(\s*["']([^"']+)["']\s*\)/g)) {
    const name = m[1];
    if (name.startsWith(".") || name.startsWith("/") || builtin.has(name.replace(/^node:/, ""))) continue;
    try {
      require.resolve(name, { paths: [path.dirname(path.resolve(file)), modules] });
    } catch (e) {
      console.log(`check-imports: ${file}: node package '${name}' is not installed`);
      bad = 1;
    }
  }
}
process.exit(bad);
JS
  fi
fi

[ $fail -eq 0 ] || { echo "check-imports: install the packages named above (scripts/install-deps.sh)"; exit 1; }
echo "check-imports: every Python and Node.js helper's imports load"
