# openwrt_root.sh - bash functions, sourced by the package checks, that lay
# out a directory as a small OpenWrt 19.07 root and run commands in it.
#
# The root has busybox as /bin/sh and its applets (the gateway's shell is
# busybox ash), OpenWrt's own base-files (/etc/rc.common, /lib/functions.sh,
# /lib/functions/), procd.sh, uci.sh and jshn.sh from the 19.07 sources, and
# the jshn, uci and opkg that scripts/setup-openwrt-tools built from them;
# procd itself is not there: /bin/ubus records every call, one line each
# ("call service set {json}") in /tmp/ubus.calls, so a test sees exactly the
# messages procd would receive.
#
# Needs: scripts/setup-openwrt-tools run; busybox (static); chroot as root,
# or unshare for a user namespace otherwise.

openwrt_tools="$repo/build/openwrt-tools"
openwrt_src="$openwrt_tools/openwrt-19.07.10"
openwrt_feed_src="$openwrt_tools/packages-openwrt-19.07"

# copy_with_libs ROOT FILE DEST: FILE into ROOT at DEST, with the shared
# libraries it loads at the same paths as on this machine.
copy_with_libs() {
  local root=$1 file=$2 dest=$3 lib
  install -D -m 0755 "$file" "$root$dest"
  for lib in $(ldd "$file" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'); do
    [ -e "$root$lib" ] || install -D -m 0755 "$lib" "$root$lib"
  done
}

# openwrt_root ROOT: lays ROOT out as described above.
openwrt_root() {
  local root=$1 base="$openwrt_src/package/base-files/files" bb applet
  bb=$(command -v busybox) || { echo "openwrt_root: busybox is missing: run scripts/setup-deps" >&2; return 1; }
  mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,usr/lib/opkg/info,usr/share/libubox,lib/functions,lib/config} \
    "$root"/{etc/init.d,etc/rc.d,etc/config,tmp,var/lock,var/run,var/state,dev}
  install -m 0755 "$bb" "$root/bin/busybox"
  for applet in $("$bb" --list); do
    [ -e "$root/bin/$applet" ] || ln -s busybox "$root/bin/$applet"
  done
  cp "$base/etc/rc.common" "$root/etc/rc.common"
  cp "$base/lib/functions.sh" "$root/lib/functions.sh"
  cp "$base/lib/functions/"*.sh "$root/lib/functions/"
  cp "$openwrt_src/package/system/procd/files/procd.sh" "$root/lib/functions/procd.sh"
  cp "$openwrt_src/package/system/uci/files/lib/config/uci.sh" "$root/lib/config/uci.sh"
  cp "$openwrt_tools/prefix/share/libubox/jshn.sh" "$root/usr/share/libubox/jshn.sh"
  copy_with_libs "$root" "$openwrt_tools/prefix/bin/jshn" /usr/bin/jshn
  copy_with_libs "$root" "$openwrt_tools/prefix/bin/uci" /sbin/uci
  copy_with_libs "$root" "$openwrt_tools/prefix/bin/opkg-cl" /bin/opkg
  # OpenWrt's busybox has flock (procd.sh locks each service with it);
  # Debian's has not.
  "$bb" flock --help >/dev/null 2>&1 || copy_with_libs "$root" "$(command -v flock)" /usr/bin/flock
  : >"$root/dev/null"
  chmod 0666 "$root/dev/null"
  cat >"$root/bin/ubus" <<'EOF'
#!/bin/sh
# Records the call procd would get; answers nothing.
printf '%s\n' "$*" >>/tmp/ubus.calls
EOF
  chmod 0755 "$root/bin/ubus"
  # opkg as on the gateway: no feeds, the firmware's packages in its status
  # file, the architectures of a mipsel_24kc target.
  cat >"$root/etc/opkg.conf" <<'EOF'
dest root /
dest ram /tmp
lists_dir ext /var/opkg-lists
option overlay_root /overlay
arch all 1
arch noarch 1
arch mipsel_24kc 10
EOF
  : >"$root/usr/lib/opkg/status"
}

# in_root ROOT COMMAND...: runs COMMAND in ROOT (chroot) with procd's bare
# environment; variables given as NAME=value words before COMMAND are added.
in_root() {
  local root=$1
  shift
  local run=(chroot "$root" /bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/ "$@")
  # /dev/null is a plain file in the root: whatever is written to it stays.
  : >"$root/dev/null"
  if [ "$(id -u)" -eq 0 ]; then
    "${run[@]}"
  else
    unshare --user --map-root-user "${run[@]}"
  fi
}

# firmware_packages: the packages of 19.07's Makefiles in the shared sources
# as an opkg status file would list them once installed: the name with its
# ABI version (libjson-c2, liblua5.1.5, libsqlite3-0), the version, and what
# each provides, as include/package-ipkg.mk writes these fields. Read with
# the build system's own `make DUMP=1`.
firmware_packages() {
  local mk dir
  touch "$openwrt_src/.config"
  mkdir -p "$openwrt_src/tmp"
  for mk in "$openwrt_src"/package/*/*/Makefile "$openwrt_feed_src"/*/*/Makefile; do
    dir=$(dirname "$mk")
    (cd "$dir" && make -s TOPDIR="$openwrt_src" DUMP=1 2>/dev/null) || true
  done | awk '
    function flush(   provides, n, i, w, list) {
      if (name == "") return
      full = name
      if (abi != "") full = name ((name ~ /[0-9]$/) ? "-" : "") abi
      list = ""
      n = split(prov, w, " ")
      for (i = 1; i <= n; i++) if (w[i] != full) list = list (list == "" ? "" : ", ") w[i]
      if (abi != "") list = list (list == "" ? "" : ", ") name
      # The toolchain packages take their versions from the configuration: 19.07 ships
      # glibc 2.27 and gcc 7.5.0.
      sub(/<LIBC_VERSION>/, "2.27", version)
      sub(/<LIBGCC_VERSION>/, "7.5.0", version)
      printf "Package: %s\nVersion: %s\n", full, version
      if (list != "") printf "Provides: %s\n", list
      printf "Status: install user installed\nArchitecture: mipsel_24kc\nInstalled-Time: 1600000000\n\n"
      name = ""
    }
    /^Package: / { flush(); name = $2; abi = ""; prov = ""; version = "" }
    /^Version: / { version = $2 }
    /^ABIVersion: / { abi = $2 }
    /^Provides: / { prov = substr($0, 11) }
    END { flush() }'
}
