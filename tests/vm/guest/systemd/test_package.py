"""The Debian package with systemd running: an upgrade restarts the running service on the new
program, remove stops and disables it, purge leaves nothing of ours behind."""

import os

from conftest import (DROPIN, PROGRAM, SCAN_NOISE, SERVICE, UNIT, deb, deb_version, dpkg,
                      ensure_service, iface_exists, installed_version, is_active, is_enabled,
                      joined, journal, journal_cursor, main_pid, scan, sh, wait_until)


def restarted_on(control, pid, version, cursor, joins):
    assert wait_until(lambda: main_pid() not in (0, pid), 60), journal(cursor)[-3000:]
    assert os.readlink(f"/proc/{main_pid()}/exe") == PROGRAM
    assert wait_until(lambda: f"version={version}" in journal(cursor), 60), \
        journal(cursor)[-3000:]
    assert wait_until(lambda: joined(control, joins), 90), journal(cursor)[-3000:]


def test_upgrade_restarts_the_running_service_on_the_new_program(control):
    pid = ensure_service(control)
    current, nxt = deb("current"), deb("next")
    # Whatever ran before (a self-update may have replaced the file), the current package's
    # program is what runs now: reinstalling it restarts the service too.
    cursor, joins = journal_cursor(), len(control.joins())
    dpkg("-i", current)
    restarted_on(control, pid, deb_version(current), cursor, joins)

    pid = main_pid()
    cursor, joins = journal_cursor(), len(control.joins())
    dpkg("-i", nxt)
    assert installed_version() == deb_version(nxt)
    restarted_on(control, pid, deb_version(nxt), cursor, joins)
    assert is_enabled()


def test_remove_stops_the_service_and_purge_leaves_nothing(control, baseline):
    pid = ensure_service(control, "next")
    # What the program itself wrote beside it: the purge must take it too.
    assert os.path.exists("/usr/sbin/.vorna_sn")
    dpkg("-r", "vorna-client-linux")
    assert not is_active() and not is_enabled()
    assert not os.path.exists(f"/proc/{pid}")
    assert not iface_exists()
    assert not os.path.exists(PROGRAM)
    assert os.path.exists("/etc/vorna/client.yaml")  # remove keeps the configuration

    dpkg("--purge", "vorna-client-linux")
    assert installed_version() == ""
    left = sorted(p for p in scan() - baseline if not p.startswith(SCAN_NOISE))
    ours = [p for p in scan() if "vorna" in p.lower() and not p.startswith("/run/systemd/")
            and not os.path.basename(p).startswith("vorna-vm")]  # the lab VM's own units
    assert not left and not ours, (left, ours)
    for gone in (UNIT, DROPIN, "/etc/vorna", "/run/vorna", "/usr/sbin/.vorna_sn",
                 PROGRAM + ".old"):
        assert not os.path.lexists(gone), gone
    # systemd forgot the unit.
    assert sh("systemctl", "cat", SERVICE, check=False)[0] != 0
    assert "vorna-client" not in sh("systemctl", "list-units", "--all", "--plain", "--no-legend",
                             check=False)[1]
