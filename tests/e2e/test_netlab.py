def test_two_hosts_reach_each_other_and_have_private_wireguard_dirs(lab):
    wan = lab.segment("wan")
    a = lab.host("a")
    a.link(wan, "10.201.0.2/24")
    b = lab.host("b")
    b.link(wan, "10.201.0.3/24")
    a.run(["ping", "-c1", "-W2", "10.201.0.3"])
    a.run(["touch", "/var/run/wireguard/only-a"])
    assert "only-a" not in b.run(["ls", "/var/run/wireguard"]).stdout
