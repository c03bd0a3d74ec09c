"""Compares rewritten config.toml files with the files they replaced.

    compare_config.py FRESH OLD NEW [OLD NEW ...]

FRESH is what the writer produces from no old file: it holds exactly the
writer's own settings. The check passes (exit 0, no output) when every NEW
parses, holds the writer's settings exactly as FRESH does, and holds every other
table and key of its OLD with its old value. Otherwise each difference is
printed and the exit code is 1. Files are read as TOML 1.1, as Codex reads them.
"""
import re
import sys
import tomllib

OWNED_KEYS = ("model", "model_provider", "cli_auth_credentials_store")
OWNED_PROVIDERS = ("custom", "openai")


# The pieces of a TOML text that may hold a backslash or a '#': literal strings,
# comments and basic strings (a closing quote run may be up to five quotes long).
PIECES = re.compile(
    r"'''.*?'''(?!')"
    r"|'[^'\n]*'"
    r"|#[^\n]*"
    r'|"""(?:\\.|[^\\])*?"""(?!")'
    r'|"(?:\\.|[^"\\\n])*"',
    re.S,
)
ESCAPE = re.compile(r"\\(?:x([0-9A-Fa-f]{2})|(e)|[\s\S])")


def as_toml_1_0(text):
    # Codex reads TOML 1.1, whose basic strings may also hold the escapes \e and
    # \xHH; python's reader knows TOML 1.0. Those two escapes are spelled as the
    # \u escapes of the same characters, in basic strings only.
    def respell(escape):
        if escape.group(1):
            return "\\u00" + escape.group(1)
        return "\\u001b" if escape.group(2) else escape.group(0)

    def piece(match):
        text = match.group(0)
        return ESCAPE.sub(respell, text) if text.startswith('"') else text

    return PIECES.sub(piece, text)


def load(path):
    # A byte-order mark is no TOML; Codex's old file may carry one.
    with open(path, encoding="utf-8-sig", newline="") as f:
        text = f.read()
    try:
        return tomllib.loads(text)
    except tomllib.TOMLDecodeError:
        # Read as TOML 1.1 when TOML 1.0 refuses it; a file that is not TOML 1.1
        # either still fails.
        return tomllib.loads(as_toml_1_0(text))


def without_owned_keys(value):
    # The three keys are dropped in every table (a profile's `model` too).
    if isinstance(value, dict):
        return {k: without_owned_keys(v) for k, v in value.items() if k not in OWNED_KEYS}
    if isinstance(value, list):
        return [without_owned_keys(v) for v in value]
    return value


def foreign(doc):
    doc = dict(doc)
    providers = doc.pop("model_providers", {})
    # An array of tables (or any other value) under that name cannot take the
    # writer's provider table: it goes whole.
    if not isinstance(providers, dict):
        providers = {}
    others = {k: v for k, v in providers.items() if k not in OWNED_PROVIDERS}
    if others:
        doc["model_providers"] = others
    return without_owned_keys(doc)


def owned(doc):
    out = {k: doc[k] for k in OWNED_KEYS if k in doc}
    providers = doc.get("model_providers", {})
    # Anything but a table there differs from the settings as it stands.
    if isinstance(providers, dict):
        providers = {k: v for k, v in providers.items() if k in OWNED_PROVIDERS}
    out["model_providers"] = providers
    return out


def differences(old_path, new_path, settings):
    try:
        old, new = load(old_path), load(new_path)
    except tomllib.TOMLDecodeError as e:
        return [f"does not parse: {e}"]
    found = []
    if owned(new) != settings:
        found.append(f"settings differ:\n  new:      {owned(new)!r}\n  expected: {settings!r}")
    if foreign(new) != foreign(old):
        found.append(f"kept content differs:\n  new: {foreign(new)!r}\n  old: {foreign(old)!r}")
    return found


def main():
    settings = owned(load(sys.argv[1]))
    args = sys.argv[2:]
    ok = True
    for old_path, new_path in zip(args[0::2], args[1::2]):
        for difference in differences(old_path, new_path, settings):
            print(f"{old_path} -> {new_path}: {difference}")
            ok = False
    sys.exit(0 if ok else 1)


main()
