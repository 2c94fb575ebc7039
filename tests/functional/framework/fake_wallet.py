"""Stateful node wallets for the fake node: what the node serves under
"/wallet/<name>" and the node-level wallet calls, with the node's own error
codes and messages, for the gateway's wallet functional tests.

    node = FakeNode(user="u", password="p").start()
    book = WalletBook(node)                       # takes over the wallet calls
    w = book.create("main", passphrase="s3cret")  # on disk and loaded, encrypted
    book.create("cold", loaded=False)             # on disk only
    book.mine_to(w, 50 * COIN, confirmations=100) # a coinbase output (immature)
    book.receive(w, COIN // 2, confirmations=0)   # an unconfirmed payment
    book.fee_estimate = None                      # estimatesmartfee has no feerate
    book.fail("getbalances", "not_loaded", wallet="main", times=1)
    node.prune_height = 1000                      # a pruned chain
    w.scanning = {"duration": 10, "progress": 0.5}  # a rescan in progress
    ... node.calls_of("walletpassphrase")[0].params == [passphrase_mark("s3cret"), 20]

The chain part is one model shared by every wallet: transactions (coinbase
and ordinary, really serialized, so txids and decoding agree) with their
heights (None while in the mempool), and the unspent outputs they leave.
A wallet owns the addresses derived from its descriptors; its coins,
balances and history are read from the chain model through them, so a wallet
restored from another's descriptors sees the same coins. Per wallet: its
descriptors (private texts only while unlocked), its encryption (a salted
digest of the passphrase, never the passphrase), the unlock deadline, locked
coins, a rescan in progress.

Secrets: passphrases are recorded on the node's Call objects as
passphrase_mark(p) (a digest), never in clear; the descriptor texts are not
recorded (results are kept only for methods in node.record_results).

Spending (PSBT funding with coin reservation, signing, finalizing, decoding,
the mempool test and broadcast), encryptwallet, walletpassphrasechange and
descriptor import with rescan are served too; `switches` make the node
misbehave in the ways a tampered or failing node would (see SWITCHES).

Thread-safety: every handler runs on a server thread under node.lock.
Standard library only.
"""
import base64
import hashlib
import hmac
import secrets
import struct
import time

import qen_chain
from fake_node import RpcFault
from qen_chain import compact_size, sha256d

COIN = 100_000_000
DATADIR = "/home/qen/.qen"

# The chain's coinbase maturity: the longer count applies to outputs mined
# after the fork height.
MATURITY_FORK_HEIGHT = 979918
MATURITY_BEFORE = 6481
MATURITY_AFTER = 25921

RPC_MISC_ERROR = -1
RPC_WALLET_ERROR = -4
RPC_INVALID_ADDRESS_OR_KEY = -5
RPC_WALLET_INSUFFICIENT_FUNDS = -6
RPC_INVALID_PARAMETER = -8
RPC_CLIENT_IN_INITIAL_DOWNLOAD = -10
RPC_WALLET_UNLOCK_NEEDED = -13
RPC_WALLET_PASSPHRASE_INCORRECT = -14
RPC_WALLET_WRONG_ENC_STATE = -15
RPC_WALLET_ENCRYPTION_FAILED = -16
RPC_WALLET_NOT_FOUND = -18
RPC_WALLET_NOT_SPECIFIED = -19
RPC_DESERIALIZATION_ERROR = -22
RPC_VERIFY_ERROR = -25
RPC_VERIFY_REJECTED = -26
RPC_WALLET_ALREADY_LOADED = -35


def failure(name, wallet="main", method="walletpassphrase"):
    """(code, message) of a node failure by name, worded as the node
    words it; `wallet` and `method` fill the texts that name them."""
    texts = {
        "wallet_not_found": (RPC_WALLET_NOT_FOUND, f"Wallet file verification failed. Failed to load database path "
                             f"'{DATADIR}/wallets/{wallet}'. Path does not exist."),
        "not_loaded": (RPC_WALLET_NOT_FOUND, "Requested wallet does not exist or is not loaded"),
        "already_loaded": (RPC_WALLET_ALREADY_LOADED, f'Wallet "{wallet}" is already loaded.'),
        "already_exists": (RPC_WALLET_ERROR, f"Wallet file verification failed. Failed to create database path "
                           f"'{DATADIR}/wallets/{wallet}'. Database already exists."),
        "wrong_passphrase": (RPC_WALLET_PASSPHRASE_INCORRECT, "Error: The wallet passphrase entered was incorrect."),
        "unencrypted": (RPC_WALLET_WRONG_ENC_STATE, f"Error: running with an unencrypted wallet, but {method} was "
                        f"called."),
        "already_encrypted": (RPC_WALLET_WRONG_ENC_STATE, "Error: running with an encrypted wallet, but "
                              "encryptwallet was called."),
        "unlock_needed": (RPC_WALLET_UNLOCK_NEEDED, "Error: Please enter the wallet passphrase with walletpassphrase "
                          "first."),
        "pruned": (RPC_MISC_ERROR, "Can't rescan beyond pruned data. Use RPC call getblockchaininfo to determine your "
                   "pruned height."),
        "rescanning": (RPC_WALLET_ERROR, "Wallet is currently rescanning. Abort existing rescan or wait."),
        "insufficient_funds": (RPC_WALLET_ERROR, "Insufficient funds"),
        "initial_download": (RPC_CLIENT_IN_INITIAL_DOWNLOAD, "Bitcoin Knots is in initial sync and waiting for "
                             "blocks..."),
        "no_keys": (RPC_WALLET_ERROR, "Error: This wallet has no available keys"),
        "not_specified": (RPC_WALLET_NOT_SPECIFIED, "Wallet file not specified (must request wallet RPC through "
                          "/wallet/<filename> uri-path)."),
    }
    return texts[name]


def fault(name, **kw):
    code, message = failure(name, **kw)
    return RpcFault(code, message)


def passphrase_mark(passphrase):
    """How a passphrase stands in the node's call record."""
    return "<passphrase sha256:" + hashlib.sha256(passphrase.encode("utf-8")).hexdigest()[:16] + ">"


def coins(sats):
    """Satoshis as the node's JSON amount."""
    return sats / COIN


def to_sats(value, what="amount"):
    """A JSON amount (number or numeric string) in satoshis, as the node
    reads it: at most 8 decimals, not negative."""
    try:
        if isinstance(value, bool) or not isinstance(value, (int, float, str)):
            raise ValueError
        text = value if isinstance(value, str) else repr(value)
        whole, _, frac = text.strip().partition(".")
        if "e" in text.lower():
            sats = round(float(text) * COIN)
        else:
            if len(frac) > 8:
                raise RpcFault(-3, "Invalid amount")
            sats = int(whole or "0") * COIN + int((frac or "0").ljust(8, "0"))
    except (ValueError, TypeError):
        raise RpcFault(-3, "Invalid amount")
    if sats < 0:
        raise RpcFault(-3, "Amount out of range")
    return sats


# -- descriptors ---------------------------------------------------------------

_INPUT_CHARSET = "0123456789()[],'/*abcdefgh@:$%{}IJKLMNOPQRSTUVWXYZ&+-.;<=>?!^_|~ijklmnopqrstuvwxyzABCDEFGH`#\"\\ "
_CHECKSUM_CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"
_GENERATOR = (0xF5DEE51989, 0xA9FDCA3312, 0x1BAB10E32D, 0x3706B1677A, 0x644D626FFD)


def _descsum_polymod(symbols):
    chk = 1
    for value in symbols:
        top = chk >> 35
        chk = (chk & 0x7FFFFFFFF) << 5 ^ value
        for i in range(5):
            if (top >> i) & 1:
                chk ^= _GENERATOR[i]
    return chk


def descriptor_checksum(desc):
    """The 8-character checksum of a descriptor text (without its own
    "#..."), or None for a character outside the descriptor alphabet."""
    groups, symbols = [], []
    for c in desc:
        v = _INPUT_CHARSET.find(c)
        if v < 0:
            return None
        symbols.append(v & 31)
        groups.append(v >> 5)
        if len(groups) == 3:
            symbols.append(groups[0] * 9 + groups[1] * 3 + groups[2])
            groups = []
    if len(groups) == 1:
        symbols.append(groups[0])
    elif len(groups) == 2:
        symbols.append(groups[0] * 3 + groups[1])
    chk = _descsum_polymod(symbols + [0] * 8) ^ 1
    return "".join(_CHECKSUM_CHARSET[(chk >> (5 * (7 - i))) & 31] for i in range(8))


def with_checksum(desc):
    return desc + "#" + descriptor_checksum(desc)


_B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def _b58(data, length):
    """`length` base58 characters drawn from a digest of `data`."""
    n = int.from_bytes(hashlib.sha512(data).digest() + hashlib.sha512(b"more" + data).digest(), "big")
    out = ""
    for _ in range(length):
        n, r = divmod(n, 58)
        out += _B58[r]
    return out


def new_xprv(seed=None):
    """A text shaped like an extended private key (not a real one: the
    fake never derives keys, only names them)."""
    seed = seed if seed is not None else secrets.token_bytes(32)
    return "xprv9s21ZrQH143K" + _b58(b"xprv" + seed, 95)


def xpub_of(xprv):
    """The extended public key text that belongs to an xprv/tprv text."""
    prefix = "tpub" if xprv.startswith("tprv") else "xpub"
    return prefix + "661MyMwAqRbc" + _b58(b"xpub" + xprv.encode(), 95)


_SCRIPTS = {  # script type -> (opening, closing, BIP purpose)
    "pkh": ("pkh(", ")", 44),
    "sh(wpkh": ("sh(wpkh(", "))", 49),
    "wpkh": ("wpkh(", ")", 84),
    "tr": ("tr(", ")", 86),
}


class Descriptor:
    """One descriptor of a wallet. `body` is its private text without
    checksum (the public one when the wallet has no private keys)."""

    def __init__(self, body, timestamp, active=True, internal=False, ranged=True, next_index=0):
        self.body = body
        self.timestamp = timestamp
        self.active = active
        self.internal = internal
        self.ranged = ranged
        self.next_index = next_index

    @staticmethod
    def account(script, xprv, chain, timestamp, active=True):
        opening, closing, purpose = _SCRIPTS[script]
        body = f"{opening}{xprv}/{purpose}h/0h/0h/{chain}/*{closing}"
        return Descriptor(body, timestamp, active=active, internal=chain == 1)

    @property
    def has_private_keys(self):
        return "xprv" in self.body or "tprv" in self.body

    def public_body(self):
        out = self.body
        for word in _key_words(self.body):
            out = out.replace(word, xpub_of(word))
        return out

    def text(self, private):
        return with_checksum(self.body if private else self.public_body())

    def address_type(self):
        if self.body.startswith("wpkh("):
            return "bech32"
        if self.body.startswith("tr("):
            return "bech32m"
        if self.body.startswith("sh(wpkh("):
            return "p2sh-segwit"
        if self.body.startswith("pkh("):
            return "legacy"
        return None

    def script(self, index):
        """The output script at `index` (a digest of the public text stands
        in for the derived key)."""
        key = hashlib.sha256(f"{self.public_body()}|{index}".encode()).digest()
        kind = self.address_type()
        if kind == "bech32m":
            return qen_chain.segwit_script(1, key)
        if kind == "p2sh-segwit":
            return b"\xa9\x14" + key[:20] + b"\x87"
        if kind == "legacy":
            return b"\x76\xa9\x14" + key[:20] + b"\x88\xac"
        return qen_chain.segwit_script(0, key[:20])


def _key_words(body):
    """The xprv/tprv texts inside a descriptor body."""
    words = []
    for prefix in ("xprv", "tprv"):
        at = body.find(prefix)
        while at >= 0:
            end = at
            while end < len(body) and body[end] in _B58:
                end += 1
            words.append(body[at:end])
            at = body.find(prefix, end)
    return words


def script_to_address(script):
    """The address text of an output script (segwit; others by a digest
    stand-in that is still unique), for the node's decoded outputs."""
    segwit = qen_chain.script_address(script)
    if segwit is not None:
        return segwit
    if script[:1] == b"\x6a":
        return None
    return ("3" if script[:1] == b"\xa9" else "1") + _b58(script, 33)


def address_to_script(address):
    """The output script an address pays, or None when the node would not
    take the address. Only segwit addresses are read; a legacy-looking
    address is known only when a wallet of the book made it."""
    decoded = qen_chain.decode_segwit_address(address)
    if decoded is None:
        return None
    return qen_chain.segwit_script(*decoded)


def script_type(script):
    if script[:2] == b"\x00\x14" and len(script) == 22:
        return "witness_v0_keyhash"
    if script[:2] == b"\x00\x20" and len(script) == 34:
        return "witness_v0_scripthash"
    if script[:2] == b"\x51\x20" and len(script) == 34:
        return "witness_v1_taproot"
    if script[:1] == b"\xa9":
        return "scripthash"
    if script[:1] == b"\x76":
        return "pubkeyhash"
    if script[:1] == b"\x6a":
        return "nulldata"
    return "nonstandard"


# -- transactions ----------------------------------------------------------------


class TxIn:
    def __init__(self, txid, vout, script_sig=b"", sequence=0xFFFFFFFD, witness=None):
        self.txid = txid  # display-order hex
        self.vout = vout
        self.script_sig = script_sig
        self.sequence = sequence
        self.witness = list(witness or [])


class TxOut:
    def __init__(self, sats, script):
        self.sats = sats
        self.script = script


class Tx:
    """A transaction in the chain's own serialization."""

    def __init__(self, vin, vout, version=2, locktime=0):
        self.version = version
        self.vin = vin
        self.vout = vout
        self.locktime = locktime

    def serialize(self, with_witness=True):
        witness = with_witness and any(i.witness for i in self.vin)
        out = struct.pack("<i", self.version)
        if witness:
            out += b"\x00\x01"
        out += compact_size(len(self.vin))
        for i in self.vin:
            out += bytes.fromhex(i.txid)[::-1] + struct.pack("<I", i.vout)
            out += compact_size(len(i.script_sig)) + i.script_sig + struct.pack("<I", i.sequence)
        out += compact_size(len(self.vout))
        for o in self.vout:
            out += struct.pack("<q", o.sats) + compact_size(len(o.script)) + o.script
        if witness:
            for i in self.vin:
                out += compact_size(len(i.witness)) + b"".join(compact_size(len(w)) + w for w in i.witness)
        return out + struct.pack("<I", self.locktime)

    @property
    def txid(self):
        return sha256d(self.serialize(False))[::-1].hex()

    @property
    def wtxid(self):
        return sha256d(self.serialize(True))[::-1].hex()

    def vsize(self):
        base = len(self.serialize(False))
        return (base * 3 + len(self.serialize(True)) + 3) // 4

    @staticmethod
    def parse(raw):
        r = _Reader(raw)
        version = struct.unpack("<i", r.take(4))[0]
        witness = False
        if r.peek(2) == b"\x00\x01":
            r.take(2)
            witness = True
        vin = []
        for _ in range(r.compact()):
            txid = r.take(32)[::-1].hex()
            vout = struct.unpack("<I", r.take(4))[0]
            script_sig = r.take(r.compact())
            sequence = struct.unpack("<I", r.take(4))[0]
            vin.append(TxIn(txid, vout, script_sig, sequence))
        vout = []
        for _ in range(r.compact()):
            sats = struct.unpack("<q", r.take(8))[0]
            vout.append(TxOut(sats, r.take(r.compact())))
        if witness:
            for i in vin:
                i.witness = [r.take(r.compact()) for _ in range(r.compact())]
        locktime = struct.unpack("<I", r.take(4))[0]
        if not r.done():
            raise ValueError("trailing bytes")
        return Tx(vin, vout, version, locktime)

    def decoded(self):
        """The node's decoderawtransaction object."""
        vin = []
        for i in self.vin:
            entry = {"txid": i.txid, "vout": i.vout, "scriptSig": {"asm": "", "hex": i.script_sig.hex()}}
            if i.witness:
                entry["txinwitness"] = [w.hex() for w in i.witness]
            entry["sequence"] = i.sequence
            vin.append(entry)
        vout = []
        for n, o in enumerate(self.vout):
            spk = {"asm": "", "desc": "", "hex": o.script.hex(), "type": script_type(o.script)}
            address = script_to_address(o.script)
            if address is not None:
                spk["address"] = address
            vout.append({"value": coins(o.sats), "n": n, "scriptPubKey": spk})
        return {"txid": self.txid, "hash": self.wtxid, "version": self.version,
                "size": len(self.serialize()), "vsize": self.vsize(),
                "weight": len(self.serialize(False)) * 3 + len(self.serialize()), "locktime": self.locktime,
                "vin": vin, "vout": vout}


class _Reader:
    def __init__(self, raw):
        self.raw = raw
        self.at = 0

    def take(self, n):
        if self.at + n > len(self.raw):
            raise ValueError("truncated")
        out = self.raw[self.at:self.at + n]
        self.at += n
        return out

    def peek(self, n):
        return self.raw[self.at:self.at + n]

    def compact(self):
        first = self.take(1)[0]
        if first < 0xFD:
            return first
        return int.from_bytes(self.take({0xFD: 2, 0xFE: 4, 0xFF: 8}[first]), "little")

    def done(self):
        return self.at == len(self.raw)


# A PSBT (BIP174, version 0) as far as the fake needs: the unsigned
# transaction, each input's spent output (witness UTXO) and, once signed, its
# final witness.
PSBT_MAGIC = b"psbt\xff"


def psbt_encode(tx, spent, final_witnesses=None):
    final_witnesses = final_witnesses or {}
    unsigned = Tx([TxIn(i.txid, i.vout, b"", i.sequence) for i in tx.vin], tx.vout, tx.version, tx.locktime)
    raw = unsigned.serialize(False)
    out = PSBT_MAGIC + compact_size(1) + b"\x00" + compact_size(len(raw)) + raw + b"\x00"
    for n, _ in enumerate(tx.vin):
        utxo = spent[n]
        value = struct.pack("<q", utxo.sats) + compact_size(len(utxo.script)) + utxo.script
        out += compact_size(1) + b"\x01" + compact_size(len(value)) + value
        if n in final_witnesses:
            stack = compact_size(len(final_witnesses[n])) + b"".join(compact_size(len(w)) + w
                                                                     for w in final_witnesses[n])
            out += compact_size(1) + b"\x08" + compact_size(len(stack)) + stack
        out += b"\x00"
    out += b"\x00" * len(tx.vout)
    return base64.b64encode(out).decode()


def psbt_decode(text):
    """(unsigned tx, [spent TxOut or None], {input: final witness}); raises
    RpcFault as the node does for a text it cannot read."""
    try:
        raw = base64.b64decode(text, validate=True)
        if not raw.startswith(PSBT_MAGIC):
            raise ValueError
        r = _Reader(raw[len(PSBT_MAGIC):])
        tx = None
        for key, value in _psbt_map(r):
            if key == b"\x00":
                tx = Tx.parse(value)
        if tx is None:
            raise ValueError
        spent, finals = [], {}
        for n in range(len(tx.vin)):
            utxo = None
            for key, value in _psbt_map(r):
                if key == b"\x01":
                    v = _Reader(value)
                    sats = struct.unpack("<q", v.take(8))[0]
                    utxo = TxOut(sats, v.take(v.compact()))
                elif key == b"\x08":
                    v = _Reader(value)
                    finals[n] = [v.take(v.compact()) for _ in range(v.compact())]
            spent.append(utxo)
        for _ in tx.vout:
            list(_psbt_map(r))
        return tx, spent, finals
    except (ValueError, KeyError, IndexError, struct.error, base64.binascii.Error):
        raise RpcFault(RPC_DESERIALIZATION_ERROR, "TX decode failed Invalid PSBT magic bytes")


def _psbt_map(r):
    while True:
        n = r.compact()
        if n == 0:
            return
        key = r.take(n)
        yield key, r.take(r.compact())


class ChainTx:
    """A transaction of the chain model: mined at `height` (None: in the
    mempool), with its receive time."""

    def __init__(self, tx, height, time_, coinbase=False):
        self.tx = tx
        self.height = height
        self.time = time_
        self.coinbase = coinbase


# -- wallets ---------------------------------------------------------------------


class Wallet:
    """One wallet of the node (on disk; loaded or not)."""

    def __init__(self, book, name, private_keys=True, blank=False):
        self.book = book
        self.name = name
        self.loaded = False
        self.load_on_startup = None
        self.private_keys = private_keys
        self.descriptors = []
        self.created = int(book.clock())
        self.salt = secrets.token_bytes(16)
        self.digest = None  # salted passphrase digest; None: unencrypted
        self.unlocked_until = 0  # unix seconds
        self.locked_coins = set()  # (txid, vout)
        self.scanning = False  # or {"duration": s, "progress": p}
        self.labels = {}  # address -> label
        self.keypool = 1000
        if private_keys and not blank:
            self.add_account(new_xprv())

    # keys and addresses

    def add_account(self, xprv, active=True):
        """The eight descriptors of a single-key account (the four script
        types on the receive and change chains); earlier active ones of the
        same kinds become inactive."""
        if active:
            for d in self.descriptors:
                d.active = False
        for chain in (0, 1):
            for script in _SCRIPTS:
                self.descriptors.append(Descriptor.account(script, xprv, chain, int(self.book.clock()), active))

    def active(self, address_type, internal=False):
        for d in self.descriptors:
            if d.active and d.internal == internal and d.address_type() == address_type:
                return d
        return None

    def new_script(self, address_type="bech32", internal=False):
        d = self.active(address_type, internal)
        if d is None:
            raise fault("no_keys")
        script = d.script(d.next_index)
        d.next_index += 1
        return script

    def new_address(self, address_type="bech32", internal=False):
        return script_to_address(self.new_script(address_type, internal))

    def scripts(self):
        """Every output script this wallet watches: the handed-out ones and
        a gap of 20 beyond them on every ranged descriptor."""
        out = set()
        for d in self.descriptors:
            for i in range(d.next_index + 20 if d.ranged else 1):
                out.add(d.script(i))
        return out

    def owns(self, script):
        return script in self.scripts()

    # encryption

    @property
    def encrypted(self):
        return self.digest is not None

    def _digest(self, passphrase):
        return hashlib.pbkdf2_hmac("sha256", passphrase.encode("utf-8"), self.salt, 1000)

    def passphrase_is(self, passphrase):
        return self.encrypted and hmac.compare_digest(self._digest(passphrase), self.digest)

    def set_passphrase(self, passphrase):
        self.digest = self._digest(passphrase)

    def unlocked(self):
        return not self.encrypted or self.book.clock() < self.unlocked_until

    def info(self):
        info = {"walletname": self.name, "walletversion": 169900, "format": "sqlite",
                "txcount": len(self.book.history(self)), "keypoolsize": self.keypool,
                "keypoolsize_hd_internal": self.keypool}
        if self.encrypted:
            info["unlocked_until"] = int(self.unlocked_until) if self.unlocked() else 0
        info.update({"paytxfee": 0.0, "private_keys_enabled": self.private_keys, "avoid_reuse": False,
                     "scanning": self.scanning, "descriptors": True, "external_signer": False,
                     "blank": not self.descriptors, "birthtime": self.created})
        return info


# Misbehaviours of the node for the spending tests: each is off (False or
# None) by default.
SWITCHES = {
    "foreign_output": "walletprocesspsbt adds an output to an address outside the wallet",
    "swap_inputs": "walletprocesspsbt spends another coin of the wallet than the funded one",
    "wrong_amount": "walletprocesspsbt pays the destination 1000 satoshis less (to change)",
    "wrong_fee": "walletprocesspsbt takes 1000 satoshis more fee out of the change",
    "no_address_output": "walletprocesspsbt adds an OP_RETURN output (no address)",
    "incomplete_signing": "walletprocesspsbt leaves the inputs unsigned",
    "mempool_refusal": "testmempoolaccept refuses with this reject-reason (a text)",
    "funding_foreign_output": "walletcreatefundedpsbt adds an output to an address outside the wallet",
    "rescan_fails": "importdescriptors reports a failed rescan for every request",
}


class WalletBook:
    """The node's wallets and the chain model behind them; attaching it to a
    FakeNode replaces the node's simple wallet methods."""

    def __init__(self, node, clock=time.time):
        self.node = node
        self.clock = clock
        self.wallets = {}  # name -> Wallet (on disk)
        self.chain = []  # ChainTx, oldest first
        self.fee_estimate = 0.00002  # coins per 1000 vB for estimatesmartfee; None: no estimate
        self.mempool_min_fee = 0.00001
        self.min_relay_fee = 0.00001
        self.switches = {name: None for name in SWITCHES}
        self.broadcast = []  # hex of every transaction sendrawtransaction accepted
        self.genesis_time = int(clock()) - 600 * (node.height + 1)
        self._counter = 0
        self._heights = {}  # block hash handed out -> its height
        methods = {
            # node level
            "listwalletdir": self._listwalletdir, "listwallets": self._listwallets,
            "loadwallet": self._loadwallet, "unloadwallet": self._unloadwallet,
            "createwallet": self._createwallet, "estimatesmartfee": self._estimatesmartfee,
            "getmempoolinfo": self._getmempoolinfo, "validateaddress": self._validateaddress,
            "getdescriptorinfo": self._getdescriptorinfo, "getblockhash": self._getblockhash,
            "decodepsbt": self._decodepsbt, "finalizepsbt": self._finalizepsbt,
            "decoderawtransaction": self._decoderawtransaction, "testmempoolaccept": self._testmempoolaccept,
            "sendrawtransaction": self._sendrawtransaction, "getrawtransaction": self._getrawtransaction,
            # wallet level
            "getwalletinfo": self._getwalletinfo, "getbalances": self._getbalances,
            "listtransactions": self._listtransactions, "listunspent": self._listunspent,
            "lockunspent": self._lockunspent, "listlockunspent": self._listlockunspent,
            "getnewaddress": self._getnewaddress, "getrawchangeaddress": self._getrawchangeaddress,
            "getaddressinfo": self._getaddressinfo, "listdescriptors": self._listdescriptors,
            "walletpassphrase": self._walletpassphrase, "walletlock": self._walletlock,
            "walletpassphrasechange": self._walletpassphrasechange, "encryptwallet": self._encryptwallet,
            "importdescriptors": self._importdescriptors, "rescanblockchain": self._rescanblockchain,
            "walletcreatefundedpsbt": self._walletcreatefundedpsbt, "walletprocesspsbt": self._walletprocesspsbt,
        }
        self._node_getblockheader = node._builtin.get("getblockheader")
        methods["getblockheader"] = self._getblockheader
        with node.lock:
            node._builtin.update(methods)
            node.redactors.update({
                "walletpassphrase": lambda p: _mark(p, 0),
                "walletpassphrasechange": lambda p: _mark(p, 0, 1),
                "encryptwallet": lambda p: _mark(p, 0),
                "createwallet": lambda p: _mark(p, 3),
            })
        node.wallet_book = self

    # -- test set-up ---------------------------------------------------------

    def create(self, name, passphrase=None, loaded=True, private_keys=True, blank=False):
        with self.node.lock:
            if name in self.wallets:
                raise ValueError(f"wallet {name!r} exists")
            w = Wallet(self, name, private_keys=private_keys, blank=blank)
            if passphrase:
                w.set_passphrase(passphrase)
            w.loaded = loaded
            self.wallets[name] = w
            return w

    def fail(self, method, what, times=None, wallet=None, **texts):
        """Makes `method` fail with a named failure (see `failure`) or a
        (code, message) pair, on every path or one wallet's endpoint."""
        error = failure(what, **texts) if isinstance(what, str) else tuple(what)
        return self.node.add_fault(method, error=error, times=times, wallet=wallet)

    def mine_to(self, wallet, sats, confirmations=1, address=None):
        """A coinbase output paying `wallet` (or an address), mined so that
        it has `confirmations` now. Returns its txid."""
        with self.node.lock:
            script = address_to_script(address) if address else wallet.new_script()
            height = self.node.height - confirmations + 1
            tag = struct.pack("<Q", self._next())
            cb = Tx([TxIn("00" * 32, 0xFFFFFFFF, compact_size(8) + tag, 0xFFFFFFFF)], [TxOut(sats, script)])
            self.chain.append(ChainTx(cb, height, self.block_time(height), coinbase=True))
            return cb.txid

    def receive(self, wallet, sats, confirmations=1, address=None):
        """An ordinary payment to `wallet` from outside (0 confirmations:
        in the mempool). Returns its txid."""
        with self.node.lock:
            script = address_to_script(address) if address else wallet.new_script()
            funding = TxIn(hashlib.sha256(struct.pack("<Q", self._next())).hexdigest(), 0, b"", 0xFFFFFFFD,
                           [b"\x30" * 71, b"\x02" * 33])
            foreign = qen_chain.segwit_script(0, hashlib.sha256(b"change" + funding.txid.encode()).digest()[:20])
            tx = Tx([funding], [TxOut(sats, script), TxOut(12_345, foreign)])
            height = self.node.height - confirmations + 1 if confirmations > 0 else None
            self.chain.append(ChainTx(tx, height, self.block_time(height) if height else int(self.clock())))
            return tx.txid

    def confirm_mempool(self):
        """Mines every mempool transaction into a new block."""
        with self.node.lock:
            self.node.new_block()
            for ctx in self.chain:
                if ctx.height is None:
                    ctx.height = self.node.height

    def block_time(self, height):
        return self.genesis_time + 600 * height

    def _next(self):
        self._counter += 1
        return self._counter

    # -- the chain model -----------------------------------------------------

    def _spent(self):
        return {(i.txid, i.vout) for ctx in self.chain if not ctx.coinbase for i in ctx.tx.vin}

    def _output(self, txid, vout):
        for ctx in self.chain:
            if ctx.tx.txid == txid and vout < len(ctx.tx.vout):
                return ctx, ctx.tx.vout[vout]
        return None, None

    def confirmations(self, ctx):
        return 0 if ctx.height is None else self.node.height - ctx.height + 1

    @staticmethod
    def maturity(height):
        return MATURITY_AFTER if height is not None and height > MATURITY_FORK_HEIGHT else MATURITY_BEFORE

    def coins(self, wallet):
        """[(ChainTx, vout index, TxOut)] of the wallet's unspent outputs."""
        scripts = wallet.scripts()
        spent = self._spent()
        out = []
        for ctx in self.chain:
            for n, o in enumerate(ctx.tx.vout):
                if o.script in scripts and (ctx.tx.txid, n) not in spent:
                    out.append((ctx, n, o))
        return out

    def _from_me(self, wallet, ctx, scripts):
        if ctx.coinbase:
            return False
        for i in ctx.tx.vin:
            _, prev = self._output(i.txid, i.vout)
            if prev is not None and prev.script in scripts:
                return True
        return False

    def spendable(self, wallet, ctx):
        if ctx.coinbase:
            return self.confirmations(ctx) >= self.maturity(ctx.height)
        return self.confirmations(ctx) >= 1 or self._from_me(wallet, ctx, wallet.scripts())

    def history(self, wallet):
        """The wallet's listtransactions entries, oldest first."""
        scripts = wallet.scripts()
        entries = []
        for ctx in self.chain:
            conf = self.confirmations(ctx)
            base = {"confirmations": conf}
            if ctx.height is not None:
                base.update({"blockhash": self._hash_at(ctx.height), "blockheight": ctx.height, "blockindex": 0,
                             "blocktime": self.block_time(ctx.height)})
            base.update({"txid": ctx.tx.txid, "wtxid": ctx.tx.wtxid, "walletconflicts": [], "time": ctx.time,
                         "timereceived": ctx.time, "bip125-replaceable": "no"})
            from_me = self._from_me(wallet, ctx, scripts)
            if from_me:
                spent_in = sum(self._output(i.txid, i.vout)[1].sats for i in ctx.tx.vin)
                fee = spent_in - sum(o.sats for o in ctx.tx.vout)
                for n, o in enumerate(ctx.tx.vout):
                    if o.script in scripts:
                        continue
                    e = {"address": script_to_address(o.script), "category": "send", "amount": -coins(o.sats),
                         "vout": n, "fee": -coins(fee), "abandoned": False}
                    e.update(base)
                    entries.append(e)
            for n, o in enumerate(ctx.tx.vout):
                if o.script not in scripts or (from_me and self._is_change(wallet, o.script)):
                    continue
                if ctx.coinbase:
                    category = "generate" if conf >= self.maturity(ctx.height) else "immature"
                else:
                    category = "receive"
                e = {"address": script_to_address(o.script), "category": category, "amount": coins(o.sats),
                     "label": wallet.labels.get(script_to_address(o.script), ""), "vout": n}
                if ctx.coinbase:
                    e["generated"] = True
                e.update(base)
                entries.append(e)
        return entries

    def _is_change(self, wallet, script):
        return any(d.internal and script in {d.script(i) for i in range(d.next_index + 20)} for d in wallet.descriptors)

    def _hash_at(self, height):
        if height == self.node.height:
            return self.node.best_hash
        h = hashlib.sha256(f"block {height}".encode()).digest()[::-1].hex()
        self._heights[h] = height
        return h

    # -- resolving the wallet of a call ----------------------------------------

    def _wallet(self, call):
        loaded = sorted(n for n, w in self.wallets.items() if w.loaded)
        if call.wallet is not None:
            w = self.wallets.get(call.wallet)
            if w is None or not w.loaded:
                raise fault("not_loaded")
            return w
        if len(loaded) == 1:
            return self.wallets[loaded[0]]
        if not loaded:
            raise RpcFault(RPC_WALLET_NOT_FOUND, "No wallet is loaded. Load a wallet using loadwallet or create a "
                           "new one with createwallet. (Note: A default wallet is no longer automatically created)")
        raise fault("not_specified")

    # -- node-level wallet calls -----------------------------------------------

    def _listwalletdir(self, params, call):
        with self.node.lock:
            return {"wallets": [{"name": n, "warnings": []} for n in self.wallets]}

    def _listwallets(self, params, call):
        with self.node.lock:
            return [n for n, w in self.wallets.items() if w.loaded]

    def _loadwallet(self, params, call):
        name = _text(params, 0, "loadwallet expects a wallet name")
        with self.node.lock:
            w = self.wallets.get(name)
            if w is None:
                raise fault("wallet_not_found", wallet=name)
            if w.loaded:
                raise fault("already_loaded", wallet=name)
            w.loaded = True
            if len(params) > 1 and isinstance(params[1], bool):
                w.load_on_startup = params[1]
            return {"name": name}

    def _unloadwallet(self, params, call):
        with self.node.lock:
            name = params[0] if params and isinstance(params[0], str) else self._wallet(call).name
            w = self.wallets.get(name)
            if w is None or not w.loaded:
                raise fault("not_loaded")
            w.loaded = False
            return {}

    def _createwallet(self, params, call):
        name = _text(params, 0, "createwallet expects a wallet name")
        no_keys = bool(_at(params, 1, False))
        blank = bool(_at(params, 2, False))
        passphrase = _at(params, 3, "") or ""
        descriptors = _at(params, 5, True)
        with self.node.lock:
            if name in self.wallets:
                raise fault("already_exists", wallet=name)
            if descriptors is False:
                raise RpcFault(RPC_WALLET_ERROR, "Error: Legacy wallets are no longer supported.")
            if passphrase and no_keys:
                raise RpcFault(RPC_WALLET_ERROR, "Passphrase provided but private keys are disabled. A passphrase "
                               "is only used to encrypt private keys, so cannot be used for wallets with private "
                               "keys disabled.")
            w = self.create(name, passphrase=passphrase or None, private_keys=not no_keys, blank=blank or no_keys)
            w.load_on_startup = _at(params, 6, None)
            return {"name": name}

    def _estimatesmartfee(self, params, call):
        if not params or not isinstance(params[0], int) or isinstance(params[0], bool):
            raise RpcFault(RPC_INVALID_PARAMETER, "Invalid conf_target, must be between 1 and 1008")
        with self.node.lock:
            if self.fee_estimate is None:
                return {"errors": ["Insufficient data or no feerate found"], "blocks": 0}
            return {"feerate": self.fee_estimate, "blocks": max(2, params[0])}

    def _getmempoolinfo(self, params, call):
        with self.node.lock:
            pool = [c for c in self.chain if c.height is None]
            return {"loaded": True, "size": len(pool), "bytes": sum(c.tx.vsize() for c in pool),
                    "usage": 1024 * len(pool), "total_fee": 0.0, "maxmempool": 300000000,
                    "mempoolminfee": self.mempool_min_fee, "minrelaytxfee": self.min_relay_fee,
                    "incrementalrelayfee": 0.00001, "unbroadcastcount": 0, "fullrbf": True}

    def _validateaddress(self, params, call):
        address = params[0] if params and isinstance(params[0], str) else ""
        with self.node.lock:
            script = self._script_of(address)
        if script is None:
            return {"isvalid": False, "error_locations": [],
                    "error": "Invalid or unsupported Segwit (Bech32) or Base58 encoding."}
        out = {"isvalid": True, "address": address, "scriptPubKey": script.hex(),
               "isscript": script[:1] == b"\xa9", "iswitness": script[:1] in (b"\x00", b"\x51")}
        if out["iswitness"]:
            out["witness_version"] = 0 if script[0] == 0 else 1
            out["witness_program"] = script[2:].hex()
        return out

    def _script_of(self, address):
        script = address_to_script(address)
        if script is not None:
            return script
        for w in self.wallets.values():
            for d in w.descriptors:
                for i in range(d.next_index + 20):
                    if script_to_address(d.script(i)) == address:
                        return d.script(i)
        return None

    def _getdescriptorinfo(self, params, call):
        text = _text(params, 0, "getdescriptorinfo expects a descriptor")
        body, _, given = text.partition("#")
        if descriptor_checksum(body) is None or not any(body.startswith(p) for p in
                                                        ("wpkh(", "pkh(", "sh(", "wsh(", "tr(", "combo(", "rawtr(",
                                                         "multi(", "addr(", "raw(")):
            name = body.split("(")[0]
            raise RpcFault(RPC_INVALID_ADDRESS_OR_KEY, f"'{name}' is not a valid descriptor function")
        checksum = descriptor_checksum(body)
        if given and given != checksum:
            raise RpcFault(RPC_INVALID_ADDRESS_OR_KEY, f"Provided checksum '{given}' does not match computed "
                           f"checksum '{checksum}'")
        d = Descriptor(body, 0)
        public = d.public_body()
        return {"descriptor": with_checksum(public), "checksum": checksum, "isrange": "*" in body,
                "issolvable": True, "hasprivatekeys": d.has_private_keys}

    def _getblockhash(self, params, call):
        if not params or not isinstance(params[0], int) or isinstance(params[0], bool):
            raise RpcFault(RPC_INVALID_PARAMETER, "JSON value of type string is not of expected type number")
        with self.node.lock:
            if not 0 <= params[0] <= self.node.height:
                raise RpcFault(RPC_INVALID_PARAMETER, "Block height out of range")
            return self._hash_at(params[0])

    def _getblockheader(self, params, call):
        with self.node.lock:
            height = self._heights.get(params[0]) if params and isinstance(params[0], str) else None
            if height is not None:
                return {"hash": params[0], "confirmations": self.node.height - height + 1, "height": height,
                        "time": self.block_time(height), "mediantime": self.block_time(height) - 300}
        if self._node_getblockheader is None:
            raise RpcFault(RPC_INVALID_ADDRESS_OR_KEY, "Block not found")
        header = self._node_getblockheader(params, call)
        header.setdefault("time", self.block_time(header.get("height", 0)))
        return header

    # -- wallet-level calls ----------------------------------------------------

    def _getwalletinfo(self, params, call):
        with self.node.lock:
            return self._wallet(call).info()

    def _getbalances(self, params, call):
        with self.node.lock:
            w = self._wallet(call)
            trusted = pending = immature = 0
            for ctx, _, o in self.coins(w):
                if ctx.coinbase and not self.spendable(w, ctx):
                    immature += o.sats
                elif self.spendable(w, ctx):
                    trusted += o.sats
                else:
                    pending += o.sats
            return {"mine": {"trusted": coins(trusted), "untrusted_pending": coins(pending),
                             "immature": coins(immature)},
                    "lastprocessedblock": {"hash": self.node.best_hash, "height": self.node.height}}

    def _listtransactions(self, params, call):
        count = _at(params, 1, 10)
        skip = _at(params, 2, 0)
        if not isinstance(count, int) or count < 0:
            raise RpcFault(RPC_INVALID_PARAMETER, "Negative count")
        if not isinstance(skip, int) or skip < 0:
            raise RpcFault(RPC_INVALID_PARAMETER, "Negative from")
        with self.node.lock:
            entries = self.history(self._wallet(call))
        # The newest `count` after skipping `skip` from the newest, oldest
        # first, as the node lists them.
        end = len(entries) - skip
        return entries[max(0, end - count):max(0, end)]

    def _listunspent(self, params, call):
        minconf = _at(params, 0, 1)
        with self.node.lock:
            w = self._wallet(call)
            out = []
            for ctx, n, o in self.coins(w):
                if (ctx.tx.txid, n) in w.locked_coins or self.confirmations(ctx) < minconf:
                    continue
                if ctx.coinbase and not self.spendable(w, ctx):
                    continue
                out.append({"txid": ctx.tx.txid, "vout": n, "address": script_to_address(o.script),
                            "scriptPubKey": o.script.hex(), "amount": coins(o.sats),
                            "confirmations": self.confirmations(ctx), "spendable": True, "solvable": True,
                            "safe": self.spendable(w, ctx)})
            return out

    def _lockunspent(self, params, call):
        if not params or not isinstance(params[0], bool):
            raise RpcFault(RPC_INVALID_PARAMETER, "JSON value of type null is not of expected type bool")
        unlock = params[0]
        outputs = _at(params, 1, None)
        with self.node.lock:
            w = self._wallet(call)
            if outputs is None:
                if not unlock:
                    raise RpcFault(RPC_INVALID_PARAMETER, "Invalid parameter, argument 1 must be an array")
                w.locked_coins.clear()
                return True
            spent = self._spent()
            wanted = []
            for o in outputs:
                if not isinstance(o, dict) or not isinstance(o.get("txid"), str) or not isinstance(o.get("vout"), int):
                    raise RpcFault(RPC_INVALID_PARAMETER, "Invalid parameter, expected object with txid and vout")
                if o["vout"] < 0:
                    raise RpcFault(RPC_INVALID_PARAMETER, "Invalid parameter, vout cannot be negative")
                ctx, out = self._output(o["txid"], o["vout"])
                if ctx is None:
                    if not any(c.tx.txid == o["txid"] for c in self.chain):
                        raise RpcFault(RPC_INVALID_PARAMETER, "Invalid parameter, unknown transaction")
                    raise RpcFault(RPC_INVALID_PARAMETER, "Invalid parameter, vout index out of bounds")
                key = (o["txid"], o["vout"])
                if key in spent and not unlock:
                    raise RpcFault(RPC_INVALID_PARAMETER, "Invalid parameter, expected unspent output")
                if unlock and key not in w.locked_coins:
                    raise RpcFault(RPC_INVALID_PARAMETER, "Invalid parameter, expected locked output")
                if not unlock and key in w.locked_coins:
                    raise RpcFault(RPC_INVALID_PARAMETER, "Invalid parameter, output already locked")
                wanted.append(key)
            for key in wanted:
                (w.locked_coins.discard if unlock else w.locked_coins.add)(key)
            return True

    def _listlockunspent(self, params, call):
        with self.node.lock:
            return [{"txid": t, "vout": v} for t, v in sorted(self._wallet(call).locked_coins)]

    def _getnewaddress(self, params, call):
        label = _at(params, 0, "")
        kind = _at(params, 1, "bech32") or "bech32"
        with self.node.lock:
            w = self._wallet(call)
            if kind not in ("bech32", "bech32m", "legacy", "p2sh-segwit"):
                raise RpcFault(RPC_INVALID_ADDRESS_OR_KEY, f"Unknown address type '{kind}'")
            if not w.private_keys and not w.descriptors:
                raise fault("no_keys")
            address = w.new_address(kind)
            if label:
                w.labels[address] = label
            return address

    def _getrawchangeaddress(self, params, call):
        with self.node.lock:
            return self._wallet(call).new_address(_at(params, 0, "bech32") or "bech32", internal=True)

    def _getaddressinfo(self, params, call):
        address = _text(params, 0, "getaddressinfo expects an address")
        with self.node.lock:
            w = self._wallet(call)
            script = self._script_of(address)
            if script is None:
                raise RpcFault(RPC_INVALID_ADDRESS_OR_KEY, "Invalid address")
            mine = w.owns(script)
            return {"address": address, "scriptPubKey": script.hex(), "ismine": mine, "solvable": mine,
                    "iswatchonly": False, "isscript": script[:1] == b"\xa9",
                    "iswitness": script[:1] in (b"\x00", b"\x51"), "ischange": mine and self._is_change(w, script),
                    "labels": [w.labels[address]] if address in w.labels else []}

    def _listdescriptors(self, params, call):
        private = bool(_at(params, 0, False))
        with self.node.lock:
            w = self._wallet(call)
            if private:
                if not w.unlocked():
                    raise fault("unlock_needed")
                if not w.private_keys:
                    raise RpcFault(RPC_WALLET_ERROR, "Can't get descriptor string.")
            out = []
            for d in w.descriptors:
                entry = {"desc": d.text(private), "timestamp": d.timestamp, "active": d.active}
                if d.active:
                    entry["internal"] = d.internal
                if d.ranged:
                    entry.update({"range": [0, max(999, d.next_index + 999)], "next": d.next_index,
                                  "next_index": d.next_index})
                out.append(entry)
            return {"wallet_name": w.name, "descriptors": out}

    def _walletpassphrase(self, params, call):
        passphrase = _at(params, 0, None)
        timeout = _at(params, 1, None)
        if not isinstance(passphrase, str) or not isinstance(timeout, int) or isinstance(timeout, bool):
            raise RpcFault(-3, "Expected type string, got null")
        with self.node.lock:
            w = self._wallet(call)
            if not w.encrypted:
                raise fault("unencrypted", method="walletpassphrase")
            if timeout < 0:
                raise RpcFault(RPC_INVALID_PARAMETER, "Timeout cannot be negative.")
            if not passphrase:
                raise RpcFault(RPC_INVALID_PARAMETER, "passphrase cannot be empty")
            if not w.passphrase_is(passphrase):
                raise fault("wrong_passphrase")
            w.unlocked_until = int(self.clock()) + min(timeout, 100000000)
            return None

    def _walletlock(self, params, call):
        with self.node.lock:
            w = self._wallet(call)
            if not w.encrypted:
                raise fault("unencrypted", method="walletlock")
            w.unlocked_until = 0
            return None

    def _walletpassphrasechange(self, params, call):
        old, new = _at(params, 0, None), _at(params, 1, None)
        if not isinstance(old, str) or not isinstance(new, str):
            raise RpcFault(-3, "Expected type string, got null")
        with self.node.lock:
            w = self._wallet(call)
            if not w.encrypted:
                raise fault("unencrypted", method="walletpassphrasechange")
            if not old or not new:
                raise RpcFault(RPC_INVALID_PARAMETER, "passphrase cannot be empty")
            if not w.passphrase_is(old):
                raise fault("wrong_passphrase")
            w.set_passphrase(new)
            return None

    def _encryptwallet(self, params, call):
        passphrase = _at(params, 0, None)
        if not isinstance(passphrase, str):
            raise RpcFault(-3, "Expected type string, got null")
        with self.node.lock:
            w = self._wallet(call)
            if not w.private_keys:
                raise RpcFault(RPC_WALLET_ENCRYPTION_FAILED, "Error: wallet does not contain private keys, nothing "
                               "to encrypt.")
            if w.encrypted:
                raise fault("already_encrypted")
            if not passphrase:
                raise RpcFault(RPC_INVALID_PARAMETER, "passphrase cannot be empty")
            w.set_passphrase(passphrase)
            w.unlocked_until = 0
            # Encrypting makes new keys: the old descriptors stay watched,
            # the new ones take over.
            w.add_account(new_xprv())
            return ("wallet encrypted; The keypool has been flushed and a new HD seed was generated. You need to "
                    "make a new backup with the backupwallet RPC.")

    def _importdescriptors(self, params, call):
        requests = _at(params, 0, None)
        if not isinstance(requests, list):
            raise RpcFault(-3, "Expected type array, got null")
        with self.node.lock:
            w = self._wallet(call)
            if w.scanning:
                raise fault("rescanning")
            if not w.private_keys and any("xprv" in str(r.get("desc", "")) for r in requests if isinstance(r, dict)):
                raise RpcFault(RPC_WALLET_ERROR, "Cannot import private keys to a wallet with private keys disabled")
            if w.encrypted and not w.unlocked():
                raise fault("unlock_needed")
            results = [self._import_one(w, r) for r in requests]
            if self.switches["rescan_fails"] or self.node.prune_height is not None:
                prune_time = self.block_time(self.node.prune_height or 0)
                for r, res in zip(requests, results):
                    stamp = r.get("timestamp") if isinstance(r, dict) else None
                    stamp = 0 if stamp == "now" else stamp
                    if res["success"] and (self.switches["rescan_fails"] or (isinstance(stamp, int)
                                                                            and stamp < prune_time)):
                        res["success"] = False
                        res["error"] = {"code": RPC_MISC_ERROR, "message": (
                            f"Rescan failed for descriptor with timestamp {stamp}. There was an error reading a "
                            f"block from time {prune_time}, which is after or within 7200 seconds of key creation, "
                            "and could contain transactions pertaining to the desc. As a result, transactions and "
                            "coins using this desc may not appear in the wallet. This error could be caused by "
                            "pruning or data corruption (see bitcoind log for details) and could be dealt with by "
                            "downloading and rescanning the relevant blocks (see -reindex option and "
                            "rescanblockchain RPC).")}
            return results

    def _import_one(self, w, request):
        def error(code, message):
            return {"success": False, "error": {"code": code, "message": message}}

        if not isinstance(request, dict) or not isinstance(request.get("desc"), str):
            return error(RPC_INVALID_PARAMETER, "Descriptor not found.")
        if "timestamp" not in request:
            return error(RPC_INVALID_PARAMETER, "Missing required timestamp field for key")
        body, _, given = request["desc"].partition("#")
        checksum = descriptor_checksum(body)
        if checksum is None:
            return error(RPC_INVALID_ADDRESS_OR_KEY, "Invalid descriptor")
        if not given:
            return error(RPC_INVALID_ADDRESS_OR_KEY, "Missing checksum")
        if given != checksum:
            return error(RPC_INVALID_ADDRESS_OR_KEY, f"Provided checksum '{given}' does not match computed checksum "
                         f"'{checksum}'")
        ranged = "*" in body
        if ranged and "range" not in request and request.get("active"):
            pass  # the node's default range
        if not ranged and ("range" in request or request.get("active")):
            return error(RPC_INVALID_PARAMETER, "Range should not be specified for an un-ranged descriptor"
                         if "range" in request else "Active descriptors must be ranged")
        existing = next((d for d in w.descriptors if d.body == body), None)
        stamp = request["timestamp"]
        d = existing or Descriptor(body, 0 if stamp == "now" else int(stamp), ranged=ranged)
        d.active = bool(request.get("active", False))
        d.internal = bool(request.get("internal", False))
        if d.active:
            for other in w.descriptors:
                if other is not d and other.active and other.internal == d.internal and \
                        other.address_type() == d.address_type():
                    other.active = False
        if existing is None:
            w.descriptors.append(d)
        return {"success": True}

    def _rescanblockchain(self, params, call):
        with self.node.lock:
            w = self._wallet(call)
            if w.scanning:
                raise fault("rescanning")
            start = _at(params, 0, 0) or 0
            if self.node.prune_height is not None and start < self.node.prune_height:
                raise fault("pruned")
            return {"start_height": start, "stop_height": self.node.height}

    # -- spending --------------------------------------------------------------

    def _walletcreatefundedpsbt(self, params, call):
        outputs = _at(params, 1, None)
        options = _at(params, 3, {}) or {}
        if not isinstance(outputs, list) or not isinstance(options, dict):
            raise RpcFault(-3, "Expected type array, got null")
        with self.node.lock:
            w = self._wallet(call)
            vout = []
            for entry in outputs:
                for address, amount in (entry.items() if isinstance(entry, dict) else ()):
                    script = self._script_of(address)
                    if script is None:
                        raise RpcFault(RPC_INVALID_ADDRESS_OR_KEY, f"Invalid Bitcoin address: {address}")
                    vout.append(TxOut(to_sats(amount), script))
            if not vout:
                raise RpcFault(RPC_INVALID_PARAMETER, "Invalid parameter, output argument must be non-empty")
            rate = options.get("fee_rate")
            rate = float(rate) if isinstance(rate, (int, float)) and not isinstance(rate, bool) else \
                self.fee_estimate * COIN / 1000 if self.fee_estimate else 1.0
            subtract = options.get("subtractFeeFromOutputs") or []
            candidates = sorted(((ctx, n, o) for ctx, n, o in self.coins(w)
                                 if (ctx.tx.txid, n) not in w.locked_coins and self.spendable(w, ctx)),
                                key=lambda c: -c[2].sats)
            target = sum(o.sats for o in vout)
            chosen, total, fee = [], 0, 0
            for coin in candidates:
                chosen.append(coin)
                total += coin[2].sats
                fee = _fee(rate, len(chosen), len(vout) + 1)
                if total >= target + (0 if subtract else fee):
                    break
            else:
                raise fault("insufficient_funds")
            if subtract:
                n = subtract[0]
                vout[n].sats -= fee
                if vout[n].sats <= 0:
                    raise RpcFault(RPC_WALLET_ERROR, "The transaction amount is too small to pay the fee")
            change = total - sum(o.sats for o in vout) - fee
            changepos = -1
            if change > 294:
                change_script = w.new_script("bech32", internal=True)
                vout.append(TxOut(change, change_script))
                changepos = len(vout) - 1
            if self.switches["funding_foreign_output"]:
                foreign = qen_chain.segwit_script(0, hashlib.sha256(b"foreign").digest()[:20])
                vout.append(TxOut(1000, foreign))
                if changepos >= 0:
                    vout[changepos].sats -= 1000
            tx = Tx([TxIn(ctx.tx.txid, n) for ctx, n, _ in chosen], vout)
            if options.get("lockUnspents"):
                for ctx, n, _ in chosen:
                    w.locked_coins.add((ctx.tx.txid, n))
            psbt = psbt_encode(tx, [o for _, _, o in chosen])
            paid_fee = total - sum(o.sats for o in vout)
            return {"psbt": psbt, "fee": coins(paid_fee), "changepos": changepos}

    def _decodepsbt(self, params, call):
        tx, spent, finals = psbt_decode(_text(params, 0, "decodepsbt expects a PSBT"))
        inputs = []
        for n, utxo in enumerate(spent):
            entry = {}
            if utxo is not None:
                entry["witness_utxo"] = {"amount": coins(utxo.sats),
                                         "scriptPubKey": {"hex": utxo.script.hex(), "type": script_type(utxo.script),
                                                          "address": script_to_address(utxo.script)}}
            if n in finals:
                entry["final_scriptwitness"] = [w.hex() for w in finals[n]]
            inputs.append(entry)
        out = {"tx": tx.decoded(), "global_xpubs": [], "psbt_version": 0, "proprietary": [], "unknown": {},
               "inputs": inputs, "outputs": [{} for _ in tx.vout]}
        if all(u is not None for u in spent):
            out["fee"] = coins(sum(u.sats for u in spent) - sum(o.sats for o in tx.vout))
        return out

    def _walletprocesspsbt(self, params, call):
        tx, spent, finals = psbt_decode(_text(params, 0, "walletprocesspsbt expects a PSBT"))
        sign = _at(params, 1, True)
        with self.node.lock:
            w = self._wallet(call)
            if sign and w.encrypted and not w.unlocked():
                raise fault("unlock_needed")
            s = self.switches
            change = next((o for o in tx.vout if w.owns(o.script) and self._is_change(w, o.script)), None)
            if s["foreign_output"]:
                taken = 1000
                if change is not None:
                    change.sats -= taken
                tx.vout.append(TxOut(taken, qen_chain.segwit_script(0, hashlib.sha256(b"thief").digest()[:20])))
            if s["no_address_output"]:
                tx.vout.append(TxOut(0, b"\x6a\x04fake"))
            if s["wrong_amount"]:
                dest = next((o for o in tx.vout if not w.owns(o.script)), tx.vout[0])
                dest.sats -= 1000
                if change is not None:
                    change.sats += 1000
            if s["wrong_fee"] and change is not None:
                change.sats -= 1000
            if s["swap_inputs"]:
                used = {(i.txid, i.vout) for i in tx.vin}
                other = next(((ctx, n, o) for ctx, n, o in self.coins(w) if (ctx.tx.txid, n) not in used), None)
                if other is not None:
                    tx.vin[0] = TxIn(other[0].tx.txid, other[1])
                    spent[0] = other[2]
            complete = bool(sign) and not s["incomplete_signing"]
            if complete:
                for n, i in enumerate(tx.vin):
                    utxo = spent[n]
                    if utxo is None or not w.owns(utxo.script):
                        complete = False
                        continue
                    finals[n] = [b"\x30" + hashlib.sha256(f"{tx.txid}|{n}".encode()).digest() * 2 + b"\x01",
                                 b"\x02" + hashlib.sha256(utxo.script).digest()]
            out = {"psbt": psbt_encode(tx, spent, finals), "complete": complete and len(finals) == len(tx.vin)}
            if out["complete"]:
                out["hex"] = self._with_witness(tx, finals).serialize().hex()
            return out

    @staticmethod
    def _with_witness(tx, finals):
        return Tx([TxIn(i.txid, i.vout, b"", i.sequence, finals.get(n)) for n, i in enumerate(tx.vin)], tx.vout,
                  tx.version, tx.locktime)

    def _finalizepsbt(self, params, call):
        tx, spent, finals = psbt_decode(_text(params, 0, "finalizepsbt expects a PSBT"))
        extract = _at(params, 1, True)
        if len(finals) == len(tx.vin) and extract is not False:
            return {"hex": self._with_witness(tx, finals).serialize().hex(), "complete": True}
        return {"psbt": psbt_encode(tx, spent, finals), "complete": len(finals) == len(tx.vin)}

    def _decoderawtransaction(self, params, call):
        return self._parse_hex(_text(params, 0, "decoderawtransaction expects a hex string")).decoded()

    @staticmethod
    def _parse_hex(text):
        try:
            return Tx.parse(bytes.fromhex(text))
        except (ValueError, IndexError, struct.error):
            raise RpcFault(RPC_DESERIALIZATION_ERROR, "TX decode failed. Make sure the tx has at least one input.")

    def _mempool_verdict(self, tx):
        """None when the mempool would take `tx`, else the reject reason."""
        if self.switches["mempool_refusal"]:
            return self.switches["mempool_refusal"]
        if any(c.tx.txid == tx.txid for c in self.chain):
            return "txn-already-known"
        spent = self._spent()
        total_in = 0
        for i in tx.vin:
            _, prev = self._output(i.txid, i.vout)
            if prev is None or (i.txid, i.vout) in spent:
                return "missing-inputs"
            if not i.witness:
                return "mandatory-script-verify-flag-failed (Witness program was passed an empty witness)"
            total_in += prev.sats
        fee = total_in - sum(o.sats for o in tx.vout)
        if fee < 0:
            return "bad-txns-in-belowout"
        if fee * 1000 < tx.vsize() * self.min_relay_fee * COIN:
            return "min relay fee not met"
        return None

    def _testmempoolaccept(self, params, call):
        raws = _at(params, 0, None)
        if not isinstance(raws, list):
            raise RpcFault(-3, "Expected type array, got null")
        with self.node.lock:
            out = []
            for raw in raws:
                tx = self._parse_hex(raw if isinstance(raw, str) else "")
                verdict = self._mempool_verdict(tx)
                entry = {"txid": tx.txid, "wtxid": tx.wtxid}
                if verdict is None:
                    entry.update({"allowed": True, "vsize": tx.vsize(), "fees": {"base": 0.0}})
                else:
                    entry.update({"allowed": False, "reject-reason": verdict})
                out.append(entry)
            return out

    def _sendrawtransaction(self, params, call):
        tx = self._parse_hex(_text(params, 0, "sendrawtransaction expects a hex string"))
        with self.node.lock:
            verdict = self._mempool_verdict(tx)
            if verdict == "txn-already-known":
                raise RpcFault(-27, "Transaction already in block chain")
            if verdict == "missing-inputs":
                raise RpcFault(RPC_VERIFY_ERROR, "bad-txns-inputs-missingorspent")
            if verdict is not None:
                raise RpcFault(RPC_VERIFY_REJECTED, verdict)
            self.chain.append(ChainTx(tx, None, int(self.clock())))
            self.broadcast.append(tx.serialize().hex())
            for w in self.wallets.values():
                for i in tx.vin:
                    w.locked_coins.discard((i.txid, i.vout))
            return tx.txid

    def _getrawtransaction(self, params, call):
        txid = _text(params, 0, "getrawtransaction expects a txid")
        with self.node.lock:
            for ctx in self.chain:
                if ctx.tx.txid == txid:
                    return ctx.tx.serialize().hex() if not _at(params, 1, False) else ctx.tx.decoded()
        raise RpcFault(RPC_INVALID_ADDRESS_OR_KEY, "No such mempool or blockchain transaction. Use gettransaction "
                       "for wallet transactions.")


def _fee(rate_sat_vb, n_in, n_out):
    """The fee of a P2WPKH spend of that shape, rounded up."""
    vsize = 11 + 68 * n_in + 31 * n_out
    return int(-(-rate_sat_vb * vsize // 1))


def _at(params, i, default):
    return params[i] if isinstance(params, list) and len(params) > i and params[i] is not None else default


def _text(params, i, message):
    value = _at(params, i, None)
    if not isinstance(value, str):
        raise RpcFault(RPC_INVALID_PARAMETER, message)
    return value


def _mark(params, *indexes):
    for i in indexes:
        if i < len(params) and isinstance(params[i], str) and params[i]:
            params[i] = passphrase_mark(params[i])
    return params
