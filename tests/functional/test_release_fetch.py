"""`--fetch-update` end to end: the test build of the gateway
(kovan-gateway-release-test, built beside the gateway with a release area on
loopback and the test-only signing key) against the fake HTTPS release area.
A good release is saved whole with its checksum right; the running release
downloads nothing; every bad release area gives its exact report line, exit
code 1 and no file at all in the target directory."""
import json
import os
import pathlib
import signal
import subprocess
import time

import pytest

import fake_release_area as fra
from gateway_harness import ROOT_BINARY, wait_until
from fake_release_area import BASE_URL, FakeReleaseArea, Reply

RUN_TIMEOUT = 60
PACKAGE_PATH = "pkg/kovan-gateway-1.4.0-linux.tar.gz"
PACKAGE = bytes(range(256)) * 800 + b"end of package"
MANIFEST_URL = BASE_URL + "update/manifest.json"
PACKAGE_URL = BASE_URL + PACKAGE_PATH


def release_binary():
    explicit = os.environ.get("KOVAN_RELEASE_TEST_BIN")
    if explicit:
        return explicit
    return str(pathlib.Path(ROOT_BINARY).with_name("kovan-gateway-release-test"))


@pytest.fixture(scope="module")
def binary():
    path = release_binary()
    assert os.access(path, os.X_OK), f"the release-test build is missing: {path} (build the default targets)"
    return path


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return fra.make_certificates(tmp_path_factory.mktemp("certs"))


@pytest.fixture(scope="module")
def key():
    return fra.test_signing_key()


@pytest.fixture(scope="module")
def build_commit(binary):
    r = subprocess.run([binary, "--version"], capture_output=True, text=True, timeout=RUN_TIMEOUT)
    return r.stdout.strip().split("(")[1].rstrip(")")


@pytest.fixture
def area(certs):
    with FakeReleaseArea(certs.server) as a:
        yield a


def manifest(**changes):
    """A good manifest; a change to None drops the member."""
    m = {
        "schema": 1,
        "serial": 12,
        "expires": int(time.time()) + 3600,
        "label": "Kovan 1.4.0",
        "gateway_commit": "AbCdEf012345",
        "linux": {"url": PACKAGE_URL, "sha256": fra.sha256_hex(PACKAGE)},
        "windows": {"url": BASE_URL + "pkg/kovan-gateway-1.4.0-windows.zip", "sha256": "00" * 32},
        "notes": "members not named are ignored",
    }
    for name, value in changes.items():
        if value is None:
            m.pop(name, None)
        else:
            m[name] = value
    return m


def fetch(binary, area, certs, into, *args, platform="linux"):
    env = dict(os.environ)
    env.update(area.env(certs.ca))
    return subprocess.run([binary, "--fetch-update", platform, "--into", str(into), *args], env=env,
                          capture_output=True, text=True, timeout=RUN_TIMEOUT)


def failure(message):
    return json.dumps({"ok": False, "error": message}, separators=(",", ":")) + "\n"


def test_a_good_release_is_saved_with_its_checksum(binary, area, certs, key, tmp_path):
    area.publish_release(manifest(), key, {PACKAGE_PATH: PACKAGE})
    into = tmp_path / "into"
    into.mkdir()
    r = fetch(binary, area, certs, into)
    saved = into / "kovan-gateway-1.4.0-linux.tar.gz"
    assert r.stdout == ('{"ok":true,"serial":12,"label":"Kovan 1.4.0","gateway_commit":"AbCdEf012345",'
                        f'"current":false,"file":"{saved}"}}\n')
    assert (r.returncode, r.stderr) == (0, "")
    assert os.listdir(into) == [saved.name]
    assert fra.sha256_hex(saved.read_bytes()) == fra.sha256_hex(PACKAGE)
    assert area.requests == ["/releases/update/manifest.json", "/releases/update/manifest.json.sig",
                             "/releases/" + PACKAGE_PATH]


def test_redirects_within_the_area_and_edge_values_are_accepted(binary, area, certs, key, tmp_path):
    # A manifest of exactly the cap, an upper-case checksum, the minimum
    # serial itself, a relative redirect for the package and an absolute one
    # for the signature, and the windows package.
    m = manifest(serial=7, windows={"url": BASE_URL + "pkg/moved/k.zip", "sha256": fra.sha256_hex(PACKAGE).upper()})
    text = json.dumps(m).encode()
    text += b" " * (65536 - len(text))
    area.publish_release(text, key, {"pkg/moved/k.zip": PACKAGE})
    area.serve("update/manifest.json.sig", Reply(redirect_to=BASE_URL + "sig/manifest.json.sig", status=301))
    area.serve("sig/manifest.json.sig", fra.sign(key, text))
    area.serve("pkg/moved/k.zip", Reply(b"moved" * 5000, status=307, redirect_to="../real/k.zip"))
    area.serve("pkg/real/k.zip", PACKAGE)
    r = fetch(binary, area, certs, tmp_path, "--min-serial", "7", platform="windows")
    assert (r.returncode, r.stderr) == (0, ""), r.stdout
    assert json.loads(r.stdout)["file"] == str(tmp_path / "k.zip")
    assert (tmp_path / "k.zip").read_bytes() == PACKAGE


def test_the_running_release_downloads_nothing(binary, area, certs, key, build_commit, tmp_path):
    area.publish_release(manifest(gateway_commit=build_commit), key, {PACKAGE_PATH: PACKAGE})
    r = fetch(binary, area, certs, tmp_path)
    assert r.stdout == ('{"ok":true,"serial":12,"label":"Kovan 1.4.0",'
                        f'"gateway_commit":"{build_commit}","current":true}}\n')
    assert (r.returncode, r.stderr) == (0, "")
    assert os.listdir(tmp_path) == []
    assert "/releases/" + PACKAGE_PATH not in area.requests


def _publish(**changes):
    return lambda area, key: area.publish_release(manifest(**changes), key, {PACKAGE_PATH: PACKAGE})


def _signed_other_bytes(area, key):
    text = json.dumps(manifest()).encode()
    area.publish_release(text, key, {PACKAGE_PATH: PACKAGE})
    area.serve("update/manifest.json", text + b" ")


def _bad_signature(area, key):
    _publish()(area, key)
    area.serve("update/manifest.json.sig", fra.base64.b64encode(os.urandom(64)) + b"\n")


def _short_signature(area, key):
    _publish()(area, key)
    area.serve("update/manifest.json.sig", fra.base64.b64encode(os.urandom(63)))


def _signed_not_json(area, key):
    area.publish_release(b'{"schema":1,', key, {})


def _then(first, serve_path, reply):
    def setup(area, key):
        first(area, key)
        area.serve(serve_path, reply)
    return setup


def _oversize_manifest(area, key):
    text = json.dumps(manifest()).encode()
    area.publish_release(text + b" " * (65537 - len(text)), key, {PACKAGE_PATH: PACKAGE})


SIGNATURE_MISMATCH = "the update signature does not match Tovik Pool's release key; nothing was installed"
OFF_AREA = "the package URL is not on the pool's download area"
WRONG_PACKAGE = PACKAGE[:-1] + b"?"

BAD_AREAS = [
    ("bad-signature", _bad_signature, SIGNATURE_MISMATCH),
    ("signature-over-other-bytes", _signed_other_bytes, SIGNATURE_MISMATCH),
    ("signature-of-63-bytes", _short_signature, "the update signature is malformed"),
    ("signed-but-not-json", _signed_not_json, "the signed manifest is not valid JSON"),
    ("schema-2", _publish(schema=2), "this manifest needs a newer updater; update by hand once"),
    ("serial-negative", _publish(serial=-1), "manifest has no serial"),
    ("serial-below-minimum", _publish(serial=6), "refusing an older release (serial 6, already applied 7)"),
    ("no-expiry", _publish(expires=None), "manifest has no expiry"),
    ("expired", _publish(expires=int(time.time()) - 1), "the signed manifest has expired; the pool has to re-sign it"),
    ("label-empty", _publish(label=""), "manifest has no label"),
    ("commit-11-digits", _publish(gateway_commit="abcdef01234"), "manifest has no gateway commit"),
    ("no-linux-package", _publish(linux=None), "this release has no linux package"),
    ("url-other-host", _publish(linux={"url": "https://127.0.0.2:9443/releases/" + PACKAGE_PATH,
                                       "sha256": "ab" * 32}), OFF_AREA),
    ("url-dot-dot", _publish(linux={"url": BASE_URL + "pkg/../../x.tgz", "sha256": "ab" * 32}), OFF_AREA),
    ("checksum-malformed", _publish(linux={"url": PACKAGE_URL, "sha256": "ab" * 31}),
     "the package checksum is malformed"),
    ("redirect-to-http", _then(_publish(), PACKAGE_PATH,
                               Reply(redirect_to="http://127.0.0.1:9443/releases/" + PACKAGE_PATH)),
     f"download failed ({PACKAGE_URL}): redirected outside the download area"),
    ("redirect-outside-base", _then(_publish(), PACKAGE_PATH, Reply(redirect_to="/elsewhere/k.tgz")),
     f"download failed ({PACKAGE_URL}): redirected outside the download area"),
    ("package-checksum-wrong", _then(_publish(), PACKAGE_PATH, WRONG_PACKAGE),
     f"the downloaded package failed its checksum (got {fra.sha256_hex(WRONG_PACKAGE)}); nothing was installed"),
    ("truncated-download", _then(_publish(), PACKAGE_PATH, Reply(PACKAGE, send_only=len(PACKAGE) // 2)),
     f"download failed ({PACKAGE_URL}): Transferred a partial file"),
    ("package-over-512-mib", _then(_publish(), PACKAGE_PATH, Reply(PACKAGE, content_length=536870913,
                                                                   send_only=1000)),
     f"download too large ({PACKAGE_URL})"),
    ("oversize-manifest", _oversize_manifest, f"download too large ({MANIFEST_URL})"),
    ("manifest-404", lambda area, key: None, f"download failed ({MANIFEST_URL}): HTTP 404"),
    ("headers-too-large", _then(_publish(), "update/manifest.json",
                                Reply(b"{}", header_padding=9000)),
     f"download failed ({MANIFEST_URL}): the response headers exceed 8192 bytes"),
]


@pytest.mark.parametrize("setup,message", [c[1:] for c in BAD_AREAS], ids=[c[0] for c in BAD_AREAS])
def test_a_bad_release_area_saves_nothing(binary, area, certs, key, tmp_path, setup, message):
    setup(area, key)
    r = fetch(binary, area, certs, tmp_path, "--min-serial", "7")
    assert r.stdout == failure(message)
    assert (r.returncode, r.stderr) == (1, "")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("which,message", [
    ("wrong_host", "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"),
    ("untrusted", "SSL certificate problem: self-signed certificate"),
])
def test_the_certificate_and_host_name_are_checked(binary, certs, key, tmp_path, which, message):
    with FakeReleaseArea(getattr(certs, which)) as area:
        area.publish_release(manifest(), key, {PACKAGE_PATH: PACKAGE})
        r = fetch(binary, area, certs, tmp_path)
        assert area.requests == []
    assert r.stdout == failure(f"download failed ({MANIFEST_URL}): {message}")
    assert r.returncode == 1
    assert os.listdir(tmp_path) == []


def test_a_server_that_is_down(binary, certs, tmp_path):
    area = FakeReleaseArea(certs.server)
    area.stop()  # never served: the port is closed again
    r = fetch(binary, area, certs, tmp_path)
    assert r.stdout == failure(f"download failed ({MANIFEST_URL}): Couldn't connect to server")
    assert r.returncode == 1
    assert os.listdir(tmp_path) == []


def test_a_failed_fetch_keeps_the_package_saved_before(binary, area, certs, key, tmp_path):
    saved = tmp_path / "kovan-gateway-1.4.0-linux.tar.gz"
    saved.write_bytes(b"the release saved before")
    _then(_publish(), PACKAGE_PATH, Reply(PACKAGE, send_only=5000))(area, key)
    r = fetch(binary, area, certs, tmp_path)
    assert r.returncode == 1
    assert os.listdir(tmp_path) == [saved.name]
    assert saved.read_bytes() == b"the release saved before"


def test_an_interrupted_fetch_leaves_no_package_under_its_name(binary, area, certs, key, tmp_path):
    _then(_publish(), PACKAGE_PATH, Reply(PACKAGE, send_only=len(PACKAGE) // 2, stall_seconds=30))(area, key)
    env = dict(os.environ)
    env.update(area.env(certs.ca))
    proc = subprocess.Popen([binary, "--fetch-update", "linux", "--into", str(tmp_path)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # The first half of the package is on disk, under a temporary name.
        assert wait_until(lambda: any(p.stat().st_size > 0 for p in tmp_path.iterdir()), timeout=20)
    finally:
        os.kill(proc.pid, signal.SIGKILL)
        proc.communicate(timeout=10)
    names = os.listdir(tmp_path)
    assert "kovan-gateway-1.4.0-linux.tar.gz" not in names
    assert all(n.startswith(".kovan-gateway-1.4.0-linux.tar.gz.") and n.endswith(".part") for n in names), names
