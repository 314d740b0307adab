#!/usr/bin/env python3
"""Reads what the vCard folder export wrote with another vCard parser.

Runs the export test of app_contactio_tests, which hands over the folder's
readable files and the address book it came from, and checks that every
contact reads back from the cards with python3-vobject as it is stored.
Usage: vobject_readback.py <app_contactio_tests>
"""
import glob
import json
import os
import subprocess
import sys
import tempfile

import vobject

TEST = "VCardFolderFixture.ExportKeepsEveryByteButTheChangedProperties"


def digits(number):
    number = number[4:] if number.lower().startswith("tel:") else number
    return "".join(ch for ch in number if ch not in " -")


def text(value):
    return value.replace("\r\n", "\n")


def read_cards(folder):
    cards = {}
    for path in sorted(glob.glob(os.path.join(folder, "*.vcf"))):
        raw = open(path, "rb").read().decode("utf-8-sig")
        for card in vobject.readComponents(raw):
            if "fn" in card.contents:
                name = card.fn.value
            else:
                name = " ".join(x for x in (card.n.value.given, card.n.value.family) if x)
            cards[name] = (os.path.basename(path), card)
    return cards


def check(contact, card):
    problems = []

    def expect(what, got, want):
        if got != want:
            problems.append(f"{what}: read {got!r}, stored {want!r}")

    values = lambda name: [x.value for x in card.contents.get(name, [])]
    if "n" in card.contents:
        expect("given name", card.n.value.given, contact["FirstName"])
        expect("family name", card.n.value.family, contact["LastName"])
    tels = {digits(v) for v in values("tel")}
    for column in ("APhone", "MPhone", "CPhone", "HPhone", "FaxNumber"):
        if contact[column] and digits(contact[column]) not in tels:
            problems.append(f"{column} {contact[column]!r} not among {sorted(tels)}")
    if contact["EMail"] and contact["EMail"] not in values("email"):
        problems.append(f"e-mail {contact['EMail']!r} not among {values('email')}")
    wanted = (contact["Address"], contact["State"], contact["PostCode"], contact["Country"])
    if any(wanted):
        found = [(a.street, a.region, a.code, a.country) for a in values("adr")]
        if wanted not in found:
            problems.append(f"address {wanted!r} not among {found}")
    if contact["CompanyName"] or contact["DeptName"]:
        org = values("org")[0] if values("org") else []
        expect("company", org[0] if org else "", contact["CompanyName"])
        if contact["DeptName"]:
            expect("department", org[1] if len(org) > 1 else "", contact["DeptName"])
    for prop, column in (("title", "HeadShip"), ("url", "HomePage"), ("note", "Remark")):
        if contact[column]:
            expect(prop, text(values(prop)[0]) if values(prop) else None, contact[column])
    return problems


def main():
    with tempfile.TemporaryDirectory() as out:
        env = dict(os.environ, CONTACTIO_READBACK_DIR=out)
        run = subprocess.run([sys.argv[1], f"--gtest_filter={TEST}"], env=env)
        if run.returncode != 0:
            print("the export test failed")
            return 1
        contacts = json.load(open(os.path.join(out, "expected.json"), encoding="utf-8"))
        cards = read_cards(out)
        failures = 0
        for contact in contacts:
            name = contact["DisplayAs"]
            if name not in cards:
                print(f"{name!r}: no card with that name among {sorted(cards)}")
                failures += 1
                continue
            for problem in check(contact, cards[name][1]):
                print(f"{name!r} ({cards[name][0]}): {problem}")
                failures += 1
        print(f"{len(contacts)} contacts, {len(cards)} cards, {failures} problems")
        return 1 if failures or not contacts else 0


if __name__ == "__main__":
    sys.exit(main())
