"""A fake ORVEL pool on loopback for the functional tests, built on the
independent wire model in orvel_codec.py.

It accepts the gateway's sealed and signed hello, answers with session keys
and a message of the day, sends a signed pool configuration (version 1 or
3), and then serves the connection: it answers coinbaser requests and
shares, and lets a test push any other message (ABW assignments and
reveals, block notifications, validation requests, server messages).
Everything it receives is recorded. Misbehaviour on demand:

  FakePool(behaviour="silent")        accept, never answer the hello
  FakePool(behaviour="close")         close right after the hello
  FakePool(behaviour="wrong-key")     sign the response with another key
  FakePool(behaviour="no-echo")       response that does not echo the keys
  FakePool(answer_shares=False)       never answer shares
  FakePool(send_config=False)         no pool configuration after the hello
  conn.share_answers.append((status, reason, exponent))   answer the next
                                      share so (else the pool's defaults)
  conn.send_config_v1/v3(..., signer=KeySet)   a configuration of either
                                      form, unsigned or signed by another key
  conn.send_garbage()                 a channel frame that does not open
  conn.close_mid_frame()              half a frame, then close

Use as a context manager; every wait is bounded and close() stops the
server thread and every connection.
"""
import os
import queue
import socket
import threading
import time

import orvel_codec as oc


class PoolConnection:
    """One gateway connection as the pool sees it."""

    def __init__(self, pool, sock):
        self.pool = pool
        self.sock = sock
        self.hello = None
        self.channel = None
        self.session_keys = oc.KeySet.random()
        self.received = queue.Queue()  # (proto_cmd, plaintext)
        self.shares = []
        self.coinbaser_requests = []
        self.validation_replies = []
        self.share_answers = []  # (status, reason, exponent or None) for the next shares
        self.lock = threading.Lock()
        self.closed = threading.Event()

    # -- sending

    def send_frame(self, proto_cmd, plaintext, signed=False):
        with self.lock:
            frame = self.channel.seal(proto_cmd, plaintext, signed=signed)
            self.sock.sendall(frame)

    def send_mining(self, payload, signed=False):
        self.send_frame(oc.FRAME_MINING, payload, signed=signed)

    def send_server_message(self, text):
        self.send_frame(oc.FRAME_SERVER_MESSAGE, text.encode() + b"\x00", signed=True)

    def send_config(self):
        p = self.pool
        if p.v3:
            msg = oc.encode_pool_configuration_v3(p.payout_script, p.prime_id, p.resume, p.tag, p.min_diff,
                                                  abw_disabled=p.abw_disabled)
        else:
            msg = oc.encode_pool_configuration_v1(p.payout_script, p.prime_id, p.tag, p.min_diff)
        self.send_mining(msg, signed=True)

    def send_abw_assignment(self, slot, key, active=True):
        self.send_mining(oc.encode_abw_assignment(slot, oc.abw_commitment(key), active))

    def send_abw_reveal(self, slot, key):
        self.send_mining(oc.encode_abw_reveal(slot, key))

    def send_abw_activation(self, slot):
        self.send_mining(oc.encode_abw_activation(slot))

    def send_blocknotify(self):
        self.send_mining(bytes([oc.KIND_BLOCKNOTIFY]))

    def send_validation_request(self, request_type, slot=None, rest=b""):
        """0x10 short ids, 0x11 by index (rest: oc.encode_index_request),
        0x12 all transactions, 0x14 parent block (rest: the 32-byte hash)."""
        self.send_mining(oc.encode_validation_request(request_type, slot, rest))

    def wait_validation_reply(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.validation_replies:
                return self.validation_replies.pop(0)
            time.sleep(0.01)
        raise TimeoutError("no validation reply")

    # -- more messages and misbehaviour

    def _share_answer(self, share):
        if self.share_answers:
            status, reason, exponent = self.share_answers.pop(0)
        else:
            status, reason, exponent = self.pool.share_status, self.pool.reject_code, self.pool.share_exponent
        return status, reason, share["exponent"] if exponent is None else exponent

    def _send_signed_by(self, payload, signer):
        with self.lock:
            own = self.channel.sign_keys
            self.channel.sign_keys = signer
            try:
                frame = self.channel.seal(oc.FRAME_MINING, payload, signed=True)
            finally:
                self.channel.sign_keys = own
            self.sock.sendall(frame)

    def _send_config_message(self, msg, signed, signer):
        if signer is not None:
            self._send_signed_by(msg, signer)
        else:
            self.send_mining(msg, signed=signed)

    def send_config_v1(self, tag=None, min_diff=None, prime_id=None, payout_script=None, signed=True, signer=None):
        """A version-1 configuration (the pool's values unless given);
        `signer` signs it with another key set."""
        p = self.pool
        msg = oc.encode_pool_configuration_v1(p.payout_script if payout_script is None else payout_script,
                                              (p.prime_id if prime_id is None else prime_id) & 0xFFFFFFFF,
                                              p.tag if tag is None else tag, p.min_diff if min_diff is None else min_diff)
        self._send_config_message(msg, signed, signer)

    def send_config_v3(self, tag=None, min_diff=None, prime_id=None, payout_script=None, abw_disabled=None,
                       resume=None, signed=True, signer=None):
        p = self.pool
        msg = oc.encode_pool_configuration_v3(p.payout_script if payout_script is None else payout_script,
                                              p.prime_id if prime_id is None else prime_id,
                                              p.resume if resume is None else resume, p.tag if tag is None else tag,
                                              p.min_diff if min_diff is None else min_diff,
                                              abw_disabled=p.abw_disabled if abw_disabled is None else abw_disabled)
        self._send_config_message(msg, signed, signer)

    def send_share_response(self, status, nonce, job_byte, exponent, reason=0):
        self.send_mining(oc.encode_share_response(status, nonce, job_byte, exponent, reason=reason))

    def send_coinbaser_response(self, total, split_id, outputs):
        self.send_mining(oc.encode_coinbaser_response(total, split_id, outputs))

    def send_garbage(self, size=48):
        """A correctly masked channel header followed by bytes that are not
        a secret box of this channel."""
        with self.lock:
            header = oc.Header(size, 0, False, False, True, oc.FRAME_MINING)
            word = header.word() ^ self.channel.send_mask
            self.channel.send_mask = oc.mask_step(self.channel.send_mask)
            self.sock.sendall(oc.u32(word) + os.urandom(size))

    def close_mid_frame(self):
        """Half of a channel frame, then the connection closes."""
        with self.lock:
            frame = self.channel.seal(oc.FRAME_MINING, b"\x42" + bytes(60))
            self.sock.sendall(frame[:len(frame) // 2])
        self.close()

    def _wait_list(self, items, start, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(items) > start:
                return items[start]
            if self.closed.is_set():
                break
            time.sleep(0.01)
        raise TimeoutError("no " + what)

    def wait_share(self, index=0, timeout=10.0):
        """The index-th share this connection received (waits for it)."""
        return self._wait_list(self.shares, index, timeout, "share %d" % index)

    def wait_coinbaser_request(self, index=0, timeout=10.0):
        return self._wait_list(self.coinbaser_requests, index, timeout, "coinbaser request %d" % index)

    def wait_closed(self, timeout=10.0):
        return self.closed.wait(timeout)

    # -- serving

    def handshake(self):
        data = self._read_hello()
        if data is None:
            return False
        self.hello = oc.parse_hello_frame(data, self.pool.keys)
        behaviour = self.pool.behaviour
        if behaviour == "silent":
            self.closed.wait(self.pool.timeout)
            return False
        if behaviour == "close":
            return False
        signer = oc.KeySet.random() if behaviour == "wrong-key" else self.pool.keys
        hello = self.hello
        if behaviour == "no-echo":
            import copy
            hello = copy.copy(self.hello)
            hello.identity_sign = bytes(32)
        frame = oc.response_frame(signer, hello, self.session_keys, os.urandom(32), motd=self.pool.motd.encode())
        self.sock.sendall(frame)
        self.channel = oc.pool_channel(self.hello, self.session_keys)
        return behaviour == "normal"

    def _read_hello(self):
        buf = b""
        deadline = time.monotonic() + self.pool.timeout
        while True:
            if len(buf) >= 4:
                header = oc.Header.from_word(int.from_bytes(buf[:4], "little") ^ oc.INITIAL_MASK)
                if len(buf) >= 4 + header.cmd_len:
                    return buf[:4 + header.cmd_len]
            if time.monotonic() > deadline:
                return None
            chunk = self._recv()
            if chunk is None:
                continue
            if not chunk:
                return None
            buf += chunk

    def _recv(self):
        """The next bytes from the gateway: None when the read timed out,
        b"" once the connection is closed or broken."""
        try:
            return self.sock.recv(65536)
        except socket.timeout:
            return None
        except OSError:
            return b""

    def serve(self):
        buf = b""
        while not self.closed.is_set():
            chunk = self._recv()
            if chunk is None:
                continue
            if not chunk:
                break
            buf += chunk
            with self.lock:
                frames, buf = self.channel.split_frames(buf)
            for header, plain in frames:
                self._handle(header, plain)
        self.closed.set()

    def _handle(self, header, plain):
        self.received.put((header.proto_cmd, plain))
        if header.proto_cmd != oc.FRAME_MINING or not plain:
            return
        kind = plain[0]
        if kind == oc.KIND_SHARE:
            share = oc.decode_share_submission(plain)
            self.shares.append(share)
            if self.pool.answer_shares:
                nonce = int.from_bytes(share["nonce_lo"], "little")
                status, reason, exponent = self._share_answer(share)
                self.send_mining(oc.encode_share_response(status, nonce, share["slot"], exponent, reason=reason))
        elif kind == oc.KIND_COINBASER_REQUEST:
            sats, prev = oc.decode_coinbaser_request(plain)
            self.coinbaser_requests.append((sats, prev))
            if self.pool.answer_coinbaser:
                outputs = self.pool.split_outputs
                self.send_mining(oc.encode_coinbaser_response(sats, self.pool.split_id, outputs))
        elif kind == oc.KIND_VALIDATION:
            self.validation_replies.append(oc.decode_validation_reply(plain))

    def close(self):
        self.closed.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class FakePool:
    def __init__(self, behaviour="normal", v3=True, abw_disabled=False, tag=b"Fake Pool", min_diff=1024,
                 payout_script=b"\x00\x14" + bytes(20), prime_id=0x1234, motd="Welcome to the fake pool",
                 send_config=True, answer_shares=True, share_status=oc.SHARE_ACCEPTED, reject_code=0,
                 answer_coinbaser=True, split_outputs=(), split_id=1, timeout=20.0, share_exponent=None):
        self.keys = oc.KeySet.random()
        self.behaviour = behaviour
        self.v3 = v3
        self.abw_disabled = abw_disabled
        self.tag = tag
        self.min_diff = min_diff
        self.payout_script = payout_script
        self.prime_id = prime_id
        self.resume = os.urandom(40)
        self.motd = motd
        self.send_config = send_config
        self.answer_shares = answer_shares
        self.share_exponent = share_exponent  # None: credit the share's own exponent; 0xFF: the minimum
        self.share_status = share_status
        self.reject_code = reject_code
        self.answer_coinbaser = answer_coinbaser
        self.split_outputs = list(split_outputs)
        self.split_id = split_id
        self.timeout = timeout
        self.connections = []
        self.new_connection = queue.Queue()
        self._stop = threading.Event()
        self._threads = []
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]

    @property
    def pubkey_text(self):
        """The value for orvel.pool_pubkey."""
        return self.keys.pubkey_text()

    def start(self):
        t = threading.Thread(target=self._accept_loop, name="fake-pool", daemon=True)
        t.start()
        self._threads.append(t)
        return self

    def _accept_loop(self):
        while not self._stop.is_set():
            try:
                sock, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            sock.settimeout(0.2)
            conn = PoolConnection(self, sock)
            self.connections.append(conn)
            t = threading.Thread(target=self._run_connection, args=(conn,), daemon=True)
            t.start()
            self._threads.append(t)

    def _run_connection(self, conn):
        try:
            if conn.handshake():
                self.new_connection.put(conn)
                if self.send_config:
                    conn.send_config()
                conn.serve()
            else:
                self.new_connection.put(conn)
        except Exception as e:  # a broken connection ends only itself
            conn.error = e
        finally:
            conn.close()

    def wait_connection(self, timeout=10.0):
        return self.new_connection.get(timeout=timeout)

    def close(self):
        self._stop.set()
        for c in list(self.connections):
            c.close()
        self.listener.close()
        for t in self._threads:
            t.join(timeout=5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()


class ModelGateway:
    """The gateway's end of a connection in the Python model; used to check
    the fake pool itself."""

    def __init__(self, port, pool_keys, agent=b"model-gateway/1", extension=None, timeout=10.0):
        self.identity = oc.KeySet.random()
        self.connection = oc.KeySet.random()
        self.session_value = int.from_bytes(os.urandom(4), "little")
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.sendall(oc.hello_frame(self.identity, self.connection, pool_keys.box_public, agent,
                                         self.session_value, os.urandom(1)[0], 0x33, os.urandom(32), extension))
        self.buf = b""
        raw = self._read(4)
        response_mask = oc.mask_step(~self.session_value & oc.M32)
        header = oc.Header.from_word(int.from_bytes(raw, "little") ^ response_mask)
        payload = self._read(header.cmd_len)
        plain = oc.unseal(self.connection, payload)
        if not oc.verify(pool_keys.sign_public, plain[:-64], plain[-64:]):
            raise oc.CodecError("response signature")
        self.motd = plain[192:-64].split(b"\x00")[0].decode("utf-8", "replace")
        self.channel = oc.gateway_channel(self.identity, self.connection, self.session_value, plain[160:192],
                                          plain[128:160])

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("pool closed the connection")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def send(self, payload):
        self.sock.sendall(self.channel.seal(oc.FRAME_MINING, payload + os.urandom(5)))

    def receive(self):
        header = self.channel.decode_header(self._read(4))
        return header, self.channel.open(header, self._read(header.cmd_len))

    def close(self):
        self.sock.close()
