#!/usr/bin/env bash
# The module exports exactly its C entry points: nm -D lists nothing else that it defines.
set -euo pipefail
module=$1
expected="DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer SysAllocStringLen SysFreeString SysStringLen TessalineProcessPendingEvents VariantClear VariantInit"
actual=$(nm -D --defined-only "$module" | awk '{print $3}' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$actual" != "$expected" ]; then
  echo "exports of $module differ:"
  echo "  expected: $expected"
  echo "  actual:   $actual"
  exit 1
fi
echo "exports of $module: $actual"
