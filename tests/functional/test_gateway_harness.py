"""Self-tests of the gateway harness's sanitizer check: CI runs the
functional tests against sanitizer builds of the gateway, whose reports
must fail the test even though the process is killed rather than exiting."""
import pytest

import gateway_harness as gh

TSAN = """==================
WARNING: ThreadSanitizer: data race (pid=4321)
  Write of size 8 at 0x7b7000000f10 by thread T3:
    #0 kovan_gateway::StratumServer::run() server.cpp:120
"""


@pytest.mark.parametrize("output, reported", [
    (TSAN, True),
    ("==77==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020\n", True),
    ("==77==ERROR: LeakSanitizer: detected memory leaks\n", True),
    ("/src/gateway/src/job.cpp:88:17: runtime error: signed integer overflow\n", True),
    ("FATAL: ThreadSanitizer: unexpected memory mapping 0x7f0000000000-0x7f0000001000\n", True),
    # The gateway's own lines may name such words without being a report.
    ("2024-05-01 10:00:00.000 ERROR [stratum] runtime error: WARNING: ThreadSanitizer: x\n", False),
    ("2024-05-01 10:00:00.000 INFO  [startup] Stratum V1 Server Init complete\n", False),
])
def test_sanitizer_reports_are_recognised(output, reported):
    assert (gh.sanitizer_report(output) is not None) == reported


def test_stop_fails_on_a_report_in_the_output_once(tmp_path):
    # A stand-in binary: writes a report to standard error, then idles until
    # the harness kills it (exec keeps the pid the harness knows).
    fake = tmp_path / "fake-gateway"
    fake.write_text("#!/bin/sh\nprintf '%s' \"$REPORT\" >&2\necho 'Stratum V1 Server Init complete'\nexec sleep 30\n")
    fake.chmod(0o755)
    gw = gh.GatewayProcess(fake, tmp_path, {}, env={"REPORT": TSAN}).start()
    try:
        gw.wait_for("Stratum V1 Server Init complete", timeout=10)
    finally:
        with pytest.raises(AssertionError, match="sanitizer reported"):
            gw.stop()
    assert not gw.running()
    gw.stop()  # reported once

    clean = gh.GatewayProcess(fake, tmp_path, {}, env={"REPORT": ""}).start()
    try:
        clean.wait_for("Stratum V1 Server Init complete", timeout=10)
    finally:
        clean.stop()
