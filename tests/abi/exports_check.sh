#!/usr/bin/env bash
# The shared library exports exactly the nine functions (undecorated) and the
# exported members of ConnAttr and Packet: nothing else leaks out.
set -euo pipefail
lib=$1
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^_init$\|^_fini$' | c++filt | sort)
expected=$(sort <<'LIST'
ConnClose
ConnConnect
ConnCreate
ConnSend
PacketAlloc
PacketRelease
UnregEvHandler
Zelkor::ConnAttr::MAX_EXTENSIONS
Zelkor::ConnAttr::operator=(Zelkor::ConnAttr const&)
Zelkor::Packet::operator=(Zelkor::Packet const&)
ZelkorInit
ZelkorUninit
LIST
)
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ from the public interface:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "exports: $(echo "$actual" | wc -l) symbols, as expected"
