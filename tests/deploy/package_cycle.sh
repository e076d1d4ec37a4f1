#!/usr/bin/env bash
# The Debian package, built by scripts/package from its source package
# (dpkg-buildpackage, dh), checked by lintian (source and binary packages,
# --pedantic, no tag at all) and taken through its life on a throwaway root: an overlay
# over / in a private mount namespace, entered with chroot, so that nothing
# reaches the machine's own root. systemd does not run there, as in an image
# build; the maintainer scripts must cope.
#
#   package_cycle.sh WORK_DIR
#
# WORK_DIR keeps the package's build folder between runs. Every step is
# bounded by timeout; the first failed check ends the test.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
package=managed-backup
old_version=0.0.1

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The part that runs inside the private mount namespace (see the end).
if [ "${1:-}" = --in-namespace ]; then
  shift
  work=$1 old_deb=$2 new_deb=$3 new_version=$4

  mount --make-rprivate /
  ns=$work/namespace
  mkdir -p "$ns"
  mount -t tmpfs -o mode=0700 tmpfs "$ns"
  mkdir "$ns/upper" "$ns/work" "$ns/root"
  root=$ns/root
  mount -t overlay overlay -o "lowerdir=/,upperdir=$ns/upper,workdir=$ns/work" "$root"
  mount --bind /dev "$root/dev"
  mount --bind /proc "$root/proc"
  # A fresh /run holds no /run/systemd/system: systemd is not running here.
  mount -t tmpfs tmpfs "$root/run"
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
  # man-db's trigger would rebuild its whole index at every step; image
  # builds turn it off the same way.
  rm -f "$root/var/lib/man-db/auto-update"
  cp "$old_deb" "$root/tmp/old.deb"
  cp "$new_deb" "$root/tmp/new.deb"

  in_root() {
    timeout 60 chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C "$@"
  }
  dpkg_step() {
    in_root dpkg "$@" >"$ns/dpkg.log" 2>&1 || fail "dpkg $* failed: $(cat "$ns/dpkg.log")"
  }
  expect_state() {  # VERSION STATUS as dpkg-query shows them, or "purged"
    local got
    # shellcheck disable=SC2016 # dpkg-query's own fields
    got=$(in_root dpkg-query -W -f '${Version} ${db:Status-Status}' "$package" 2>/dev/null) || got=
    if [ "$*" = purged ] && { [ -z "$got" ] || [ "$got" = " not-installed" ]; }; then return; fi
    [ "$got" = "$*" ] || fail "package state '$got', expected '$*'"
  }
  exists() { [ -e "$root$1" ] || [ -L "$root$1" ]; }
  expect_present() { for f; do exists "$f" || fail "$f is missing"; done; }
  expect_absent() { for f; do exists "$f" && fail "$f should not be there"; done; return 0; }

  # The user the service runs as: a system user that cannot log in.
  check_user() {
    local entry uid
    entry=$(in_root getent passwd "$package") || fail "no user $package"
    IFS=: read -r _ _ uid _ _ home shell <<<"$entry"
    if [ "$uid" -eq 0 ] || [ "$uid" -ge 1000 ] || [ "$home" != / ] ||
      [ "$shell" != /usr/sbin/nologin ]; then
      fail "user $package is no system user without a login: $entry"
    fi
    in_root getent group "$package" >/dev/null || fail "no group $package"
  }
  # The directories the commands write to, each with its mode and owners.
  check_directories() {
    local path expected got
    while read -r path expected; do
      got=$(in_root stat -c '%F %a %U:%G' "$path" 2>&1) || fail "$path: $got"
      [ "$got" = "directory $expected" ] || fail "$path is '$got', expected 'directory $expected'"
    done <<'EOF'
/var/backups/managed-backup 700 managed-backup:managed-backup
/var/backups/managed-backup/databases 700 managed-backup:managed-backup
/var/backups/managed-backup/caches 700 managed-backup:managed-backup
/var/lib/drusvik-noc 755 root:root
/var/lib/drusvik-noc/textfile 775 root:managed-backup
/var/lib/managed-backup 700 managed-backup:managed-backup
/var/lib/managed-backup/offsite 700 managed-backup:managed-backup
EOF
  }
  # Every unit of deploy/systemd is installed, the job where no one types
  # it, the commands on the path, and valkey-cli an alternative for the
  # host's redis-cli.
  check_installed() {
    local version=$1 unit out
    for unit in "$source_dir"/deploy/systemd/*.service.in "$source_dir"/deploy/systemd/*.service \
      "$source_dir"/deploy/systemd/*.timer; do
      [ -e "$unit" ] || continue
      unit=$(basename "$unit" .in)
      expect_present "/lib/systemd/system/$unit"
    done
    expect_present /usr/lib/sysusers.d/$package.conf /usr/lib/tmpfiles.d/$package.conf \
      /usr/libexec/$package/$package /usr/bin/managed-backup-check /usr/bin/managed-backup-verify \
      /usr/bin/managed-backup-restore /usr/bin/managed-backup-offsite \
      /usr/share/$package/offsite.env.example
    # dh_compress compresses a document over 4 KiB.
    exists /usr/share/doc/$package/README.Debian ||
      exists /usr/share/doc/$package/README.Debian.gz ||
      fail "/usr/share/doc/$package/README.Debian is missing"
    expect_absent /usr/bin/$package /usr/sbin/$package
    grep -qx "ExecStart=/usr/libexec/$package/$package" "$root/lib/systemd/system/$package.service" ||
      fail "$package.service does not start /usr/libexec/$package/$package"
    out=$(in_root readlink -f /usr/bin/valkey-cli) || true
    [ "$out" = /usr/bin/redis-cli ] || fail "valkey-cli leads to '$out', not to redis-cli"
    [ "$(in_root readlink /usr/bin/valkey-cli)" = /etc/alternatives/valkey-cli ] ||
      fail "valkey-cli is no alternative"
    out=$(in_root managed-backup-check --version 2>&1) || fail "managed-backup-check: $out"
    [ "$out" = "managed-backup-check $version" ] || fail "managed-backup-check --version: $out"
    out=$(in_root managed-backup-offsite --version 2>&1) || fail "managed-backup-offsite: $out"
    [ "$out" = "managed-backup-offsite $version" ] || fail "managed-backup-offsite --version: $out"
    check_files_of_the_pages
    check_user
    check_directories
  }
  # Every path under /usr or /lib that a manual page's FILES names is there.
  check_files_of_the_pages() {
    local page path
    for page in "$source_dir"/doc/*; do
      while read -r path; do
        expect_present "$path"
      done < <(sed -n '/^\.SH FILES/,/^\.SH /s/^\.I \(\/\(usr\|lib\)\/[^ ]*\)$/\1/p' "$page" |
        sed 's/\\-/-/g')
    done
  }

  timer_link=/etc/systemd/system/timers.target.wants/$package.timer
  pgpass=/etc/managed-backup.pgpass
  offsite_env=/etc/managed-backup/offsite.env
  textfile=/var/lib/drusvik-noc/textfile
  # Every timer of deploy/systemd: each starts the service of its name,
  # whose metrics file has that name too.
  timed=()
  for unit in "$source_dir"/deploy/systemd/*.timer; do timed+=("$(basename "$unit" .timer)"); done
  [ "${#timed[@]}" -ge 5 ] || fail "timers of deploy/systemd: ${timed[*]}"
  metrics_files=() timer_links=()
  for name in "${timed[@]}"; do
    metrics_files+=("$textfile/$name.prom" "$textfile/$name.prom.tmp")
    timer_links+=("/etc/systemd/system/timers.target.wants/$name.timer")
  done
  archive=/var/backups/managed-backup/databases/6f1c9a2e-3b7d-4c5e-9f80-1a2b3c4d5e6f-20260101-000000.000000000.dump

  # Whatever the machine itself has is no part of the test.
  in_root dpkg --purge "$package" >/dev/null 2>&1 || true
  in_root userdel "$package" >/dev/null 2>&1 || true
  in_root groupdel "$package" >/dev/null 2>&1 || true

  # First install of the older version: user and directories made, units
  # installed, no timer enabled.
  [ -x "$root/usr/bin/redis-cli" ] || fail "the test needs redis-cli (redis-tools)"
  dpkg_step --install /tmp/old.deb
  expect_state "$old_version installed"
  check_installed "$old_version"
  expect_absent "${timer_links[@]}"

  # The operator configures the job and enables its timer; runs leave
  # archives and metrics files. A foreign metrics file shares the directory,
  # and one of the job's names is a link to a file elsewhere.
  in_root systemctl enable "$package.timer" >/dev/null 2>&1
  expect_present "$timer_link"
  install -d -m 0700 "$root/etc/managed-backup"
  (umask 077 && echo 'GATEWAY_TOKEN=test-value' >"$root/etc/managed-backup/managed-backup.env")
  (umask 077 && echo '*:*:*:*:test-value' >"$root$pgpass")
  (umask 077 && echo 'DRUSVIK_OFFSITE_SECRET_KEY=test-value' >"$root$offsite_env")
  # The push's lock and the state of an unfinished upload.
  offsite_state=/var/lib/managed-backup/offsite
  : >"$root$offsite_state/push.lock"
  mkdir "$root$offsite_state/uploads"
  echo 'upload' >"$root$offsite_state/uploads/one"
  for f in "${metrics_files[@]}"; do echo 'metric 1' >"$root$f"; done
  echo 'other 1' >"$root$textfile/other-exporter.prom"
  echo 'kept' >"$root/var/lib/link-target"
  ln -sf /var/lib/link-target "$root$textfile/managed-backup-check.prom"
  echo 'dump' >"$root$archive"
  echo '{}' >"$root$archive.json"
  # systemd's stamps of the timers' last runs (Persistent=).
  stamps=()
  for unit in "${timed[@]}"; do
    stamps+=("/var/lib/systemd/timers/stamp-$unit.timer")
  done
  install -d "$root/var/lib/systemd/timers"
  for f in "${stamps[@]}"; do : >"$root$f"; done

  # Upgrade, then reinstall: the operator's choices stay.
  dpkg_step --install /tmp/new.deb
  expect_state "$new_version installed"
  check_installed "$new_version"
  expect_present "$timer_link" /etc/managed-backup/managed-backup.env "$offsite_env" \
    "$offsite_state/uploads/one"
  dpkg_step --install /tmp/new.deb
  expect_state "$new_version installed"
  check_installed "$new_version"
  expect_present "$timer_link"

  # Remove: the programs and the alternative go, the configuration, the
  # user and the data stay.
  dpkg_step --remove "$package"
  expect_state "$new_version config-files"
  expect_absent /usr/libexec/$package/$package /usr/bin/managed-backup-check \
    /lib/systemd/system/$package.service /usr/bin/valkey-cli /etc/alternatives/valkey-cli
  expect_present /etc/managed-backup/managed-backup.env "$pgpass" "$archive" "${metrics_files[@]}" \
    "$offsite_env" "$offsite_state/uploads/one"
  check_user

  # Purge: the secrets and the job's metrics files go, links are removed and
  # never followed, archives and foreign files stay. A directory standing at
  # one metrics file's name is reported and left, and the rest still goes.
  rm "$root$textfile/managed-backup-verify.prom"
  mkdir "$root$textfile/managed-backup-verify.prom"
  echo 'kept' >"$root$textfile/managed-backup-verify.prom/inside"
  dpkg_step --purge "$package"
  expect_state purged
  grep -q "managed-backup-verify.prom is a directory, left in place" "$ns/dpkg.log" ||
    fail "purge did not report the directory: $(cat "$ns/dpkg.log")"
  [ -d "$root$textfile/managed-backup-verify.prom" ] || fail "purge removed a directory"
  rm -r "$root$textfile/managed-backup-verify.prom"
  expect_absent /etc/managed-backup "$pgpass" "${metrics_files[@]}" "${stamps[@]}" "$timer_link" \
    /var/lib/managed-backup \
    /etc/systemd/system/$package.timer /var/lib/systemd/deb-systemd-helper-enabled/$package.timer.dsh-also
  expect_present "$archive" "$archive.json" "$textfile/other-exporter.prom"
  [ "$(cat "$root/var/lib/link-target")" = kept ] || fail "purge changed a link's target"

  # A user removed by hand is made again, and a link planted where a
  # directory belongs is left alone, its target untouched.
  in_root userdel "$package"
  in_root groupdel "$package" >/dev/null 2>&1 || true
  rm -rf "$root/var/backups/managed-backup" "$root/var/lib/drusvik-noc" "$root/var/lib/managed-backup"
  install -d -m 0755 "$root/var/lib/drusvik-noc" "$root/var/lib/link-target-dir"
  ln -s /var/lib/link-target-dir "$root$textfile"
  dpkg_step --install /tmp/new.deb
  expect_state "$new_version installed"
  check_user
  [ -L "$root$textfile" ] || fail "the planted link was replaced"
  [ -z "$(ls -A "$root/var/lib/link-target-dir")" ] || fail "files were made through the planted link"
  got=$(in_root stat -c '%a %U:%G' /var/lib/link-target-dir)
  [ "$got" = "755 root:root" ] || fail "the link's target became $got"
  rm "$root$textfile"
  install -d -m 0775 -g "$(in_root getent group "$package" | cut -d: -f3)" "$root$textfile"
  check_directories
  dpkg_step --purge "$package"
  expect_state purged
  exit 0
fi

work=${1:?usage: package_cycle.sh WORK_DIR}
mkdir -p "$work"
work=$(cd "$work" && pwd)
[ "$(id -u)" -eq 0 ] || fail "needs root (a mount namespace and chroot)"

# The package of this tree, and of the same tree as an older version.
build_package() {  # VERSION-OPTION... OUTPUT: prints the main package's path
  local out
  out=$(timeout 600 "$source_dir/scripts/package" --build-dir "$work/build" --jobs 4 "$@") ||
    fail "scripts/package $* failed"
  [ "$(wc -l <<<"$out")" -eq 2 ] || fail "scripts/package $*: expected two packages, got: $out"
  head -n 1 <<<"$out"
}
rm -rf "$work/old" "$work/new"
old_deb=$(build_package --version "$old_version" "$work/old")
new_deb=$(build_package "$work/new")
new_version=$(dpkg-deb --field "$new_deb" Version)
echo "both versions built (${SECONDS}s)"
dpkg --compare-versions "$old_version" lt "$new_version" ||
  fail "the older version $old_version is not older than $new_version"

# lintian's verdict on the source package and both binary packages of this
# tree, pedantic tags included: any tag fails.
changes=("$work"/new/*.changes)
if [ ${#changes[@]} -ne 1 ] || [ ! -f "${changes[0]}" ]; then
  fail "expected one .changes in $work/new"
fi
for f in "$work"/new/*.dsc "$work"/new/*.buildinfo; do [ -f "$f" ] || fail "no source package"; done
timeout 300 lintian --pedantic --display-info --fail-on error,warning,info,pedantic --tag-display-limit 0 \
  "${changes[0]}" || fail "lintian reports tags"
echo "lintian passed (${SECONDS}s)"

timeout 240 unshare --mount --fork -- "$0" --in-namespace "$work" "$old_deb" "$new_deb" "$new_version"
echo "install cycle passed (${SECONDS}s)"
