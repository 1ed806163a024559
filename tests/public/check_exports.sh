#!/usr/bin/env bash
# Every symbol the shared library exports belongs to the public API: the tessaline namespace's
# exported classes and functions and their type information. Internal classes (the socket, the
# conversations, Asio) and the standard library's template copies stay hidden.
set -euo pipefail
library=$1
symbols=$(nm -D -C --defined-only "$library" | sed -E 's/^[0-9a-f]+ [A-Za-z] //')
unexpected=$(grep -v -E '^(tessaline::|typeinfo for tessaline::|typeinfo name for tessaline::|vtable for tessaline::)' <<<"$symbols" || true)
internal=$(grep -E '^(tessaline::(net|smtp|pop3|store|text|internal)::|tessaline::Qorvane::Impl)' <<<"$symbols" || true)
if [ -n "$unexpected$internal" ]; then
  echo "exported beyond the public API:" >&2
  printf '%s\n' "$unexpected" "$internal" | sed '/^$/d' >&2
  exit 1
fi
for needed in 'tessaline::Qorvane::GetMail()' 'tessaline::ProcessPendingEvents(' 'typeinfo for tessaline::Error' \
              'tessaline::ErrorCategory()' 'tessaline::Route::Parse('; do
  grep -qF "$needed" <<<"$symbols" || { echo "not exported: $needed" >&2; exit 1; }
done
soname=$(objdump -p "$library" | awk '/SONAME/ {print $2}')
[ "$soname" = "libtessaline.so.0" ] || { echo "SONAME is '$soname'" >&2; exit 1; }
echo "exports: $(wc -l <<<"$symbols") symbols, all public; SONAME $soname"
