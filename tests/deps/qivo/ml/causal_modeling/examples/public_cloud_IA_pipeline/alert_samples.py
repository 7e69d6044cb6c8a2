"""Alert records in the v2 layout the feature-file runners read, for their tests."""


def v2_alerts(n, start=1_600_000_000.0, step=1.0, prefix="a"):
    return [{"region": "eu", "datacenter": "dc1", "service": "compute", "event": "disk_full" if i % 2 else "cpu_high",
             "severity": "major", "resource": "host1.sda.part1", "text": "disk sda1 at 95 percent",
             "id": f"{prefix}{i}", "lastReceiveTime": {"epoch_time": start + i * step}} for i in range(n)]
