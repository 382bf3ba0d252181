#!/bin/busybox sh
# First stage of the lab VM (runs from the initramfs as PID 1): loads the few modules needed to see
# the host, mounts the host's file system read-only over 9p with a memory overlay for writes, mounts
# the job folder, then hands over to the mode's own init inside that root.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev

fail() {
  echo "vm-init: $*" >/dev/console
  echo "vm-init: $*" >/dev/ttyS0
  poweroff -f
}

for m in $(cat /modules.order); do
  insmod "/modules/$m" 2>/dev/null || echo "vm-init: insmod $m failed" >/dev/ttyS0
done

mode=minimal
for arg in $(cat /proc/cmdline); do
  case "$arg" in
    vorna.mode=*) mode=${arg#vorna.mode=} ;;
  esac
done

mkdir -p /lower /rw /newroot
# cache=loose: the host's files do not change while a job runs, and uncached 9p is many times slower.
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 hostroot /lower ||
  fail "mount of the host root failed"
mount -t tmpfs -o mode=0755 rw /rw
mkdir -p /rw/upper /rw/work
mount -t overlay overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work /newroot ||
  fail "overlay mount failed"
mkdir -p /newroot/vmjob
mount -t 9p -o trans=virtio,version=9p2000.L,cache=none,msize=512000 vmjob /newroot/vmjob ||
  fail "mount of the job folder failed"

# The host's own mounts (its /proc, /sys, /dev, /run and /tmp contents) show through 9p as plain
# folders; the guest mounts its own over them in the second stage.
umount /proc /sys
mount --move /dev /newroot/dev 2>/dev/null || umount /dev

case "$mode" in
  systemd)
    exec switch_root /newroot /bin/sh /vmjob/stage2.sh systemd
    ;;
  *)
    exec switch_root /newroot /bin/sh /vmjob/stage2.sh minimal
    ;;
esac
