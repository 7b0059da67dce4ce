"""Known-answer vectors of the symmetric SPAKE2 exchange from the Debian
package's implementation: two sides with secret scalars drawn from fixed
seeds, printed as one JSON object of hexadecimal strings."""
import hashlib
import json

from spake2 import SPAKE2_Symmetric


def entropy(seed):
    counter = [0]

    def draw(n):
        out = b""
        while len(out) < n:
            out += hashlib.sha256(seed + bytes([counter[0]])).digest()
            counter[0] += 1
        return out[:n]

    return draw


vectors = []
for password, appid in [(b"4-purple-sausages", b"merva.invalid/invite"),
                        (b"", b""),
                        (b"17-acorn-zephyr", b"some other application")]:
    a = SPAKE2_Symmetric(password, idSymmetric=appid, entropy_f=entropy(b"a" + password))
    b = SPAKE2_Symmetric(password, idSymmetric=appid, entropy_f=entropy(b"b" + password))
    message_a, message_b = a.start(), b.start()
    g = a.params.group
    key_a, key_b = a.finish(message_b), b.finish(message_a)
    assert key_a == key_b
    vectors.append({
        "password": password.hex(), "appid": appid.hex(),
        "scalar_a": g.scalar_to_bytes(a.xy_scalar).hex(),
        "scalar_b": g.scalar_to_bytes(b.xy_scalar).hex(),
        "message_a": message_a.hex(), "message_b": message_b.hex(),
        "key": key_a.hex(),
    })
print(json.dumps(vectors))
