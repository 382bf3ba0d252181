#!/bin/sh
# Second stage of the lab VM, PID 1 inside the overlay root. Copied into the job folder (/vmjob) by
# vm.py. "minimal": this script runs the job itself and powers off. "systemd": it writes a small
# boot target of our own and hands PID 1 to systemd, whose job unit runs the job and powers off.
mode=${1:-minimal}
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH

mount -t proc proc /proc
mount -t sysfs sys /sys
mkdir -p /dev/pts /dev/shm
mount -t devpts -o mode=0620,ptmxmode=0666 devpts /dev/pts
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
mount -t tmpfs -o mode=0755 tmpfs /run
# The host's temporary folders show through the overlay otherwise; a guest starts with none, but
# for the folders the job names (its checkout may live there), which keep their paths.
n=0
while read -r path; do
  [ -d "$path" ] || continue
  mkdir -p "/.vmkeep/$n" && mount --bind "$path" "/.vmkeep/$n" || continue
  echo "$path" >>/.vmkeep/list
  n=$((n + 1))
done </vmjob/keep 2>/dev/null
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs -o mode=0755 tmpfs /var/tmp 2>/dev/null
i=0
while [ "$i" -lt "$n" ]; do
  path=$(sed -n "$((i + 1))p" /.vmkeep/list)
  mkdir -p "$path" && mount --move "/.vmkeep/$i" "$path"
  i=$((i + 1))
done
hostname vorna-vm

if [ "$mode" = systemd ]; then
  # What the host has enabled or configured for its own boot must not run here.
  : >/etc/fstab
  rm -rf /etc/systemd/system/*.wants /etc/systemd/system/*.target.wants 2>/dev/null
  for u in systemd-tmpfiles-setup.service systemd-tmpfiles-setup-dev.service \
    systemd-tmpfiles-clean.timer systemd-udev-trigger.service systemd-udevd.service \
    systemd-udev-settle.service systemd-remount-fs.service systemd-journal-flush.service \
    systemd-random-seed.service systemd-update-utmp.service systemd-firstboot.service \
    systemd-machine-id-commit.service systemd-hwdb-update.service systemd-sysusers.service \
    systemd-journal-catalog-update.service ldconfig.service systemd-binfmt.service \
    systemd-modules-load.service systemd-sysctl.service systemd-pstore.service \
    sys-kernel-debug.mount sys-kernel-tracing.mount sys-kernel-config.mount dev-hugepages.mount \
    dev-mqueue.mount sys-fs-fuse-connections.mount proc-sys-fs-binfmt_misc.automount \
    getty.target console-getty.service serial-getty@ttyS0.service \
    systemd-ask-password-console.path systemd-ask-password-wall.path \
    cryptsetup.target veritysetup.target integritysetup.target remote-fs.target swap.target; do
    ln -sf /dev/null "/etc/systemd/system/$u"
  done
  cat >/etc/systemd/system/vorna-vm.target <<'EOF'
[Unit]
Description=Vorna lab VM
Requires=basic.target vorna-vm-job.service
After=basic.target
AllowIsolate=yes
EOF
  cat >/etc/systemd/system/vorna-vm-job.service <<'EOF'
[Unit]
Description=Vorna lab VM job
After=basic.target

[Service]
Type=oneshot
StandardOutput=journal+console
ExecStart=/bin/sh -c '/bin/sh /vmjob/job.sh >/vmjob/output 2>&1; echo $? >/vmjob/rc.tmp; mv /vmjob/rc.tmp /vmjob/rc'
ExecStartPost=/bin/systemctl poweroff -ff
TimeoutStartSec=infinity
EOF
  exec /lib/systemd/systemd --unit=vorna-vm.target
fi

mkdir -p /sys/fs/cgroup
mount -t cgroup2 none /sys/fs/cgroup 2>/dev/null
ip link set lo up
/bin/sh /vmjob/job.sh >/vmjob/output 2>&1
echo $? >/vmjob/rc.tmp
mv /vmjob/rc.tmp /vmjob/rc
sync
busybox poweroff -f
