#!/usr/bin/env python3
"""Writes the SVG sources of the program's skin pictures into resources/pictures/.

One look for every picture: a deep blue phone face, soft white keys, green for
calling, red for ending, and flat round status badges. Run it after changing a
shape; the build renders every SVG under resources/pictures/ into "Ombrix.epr".
"""
import os
import sys

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pictures")
FONT = "DejaVu Sans, sans-serif"
BLUE, BLUE_DARK, BLUE_LIGHT = "#1f5fa8", "#143f73", "#5b9be0"
GREEN, GREEN_DARK = "#2fa84f", "#1d7a37"
RED, RED_DARK = "#d23b3b", "#9c2323"
GREY, GREY_DARK = "#8a96a3", "#5d6873"


def svg(name, w, h, body):
    text = (f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" '
            f'viewBox="0 0 {w} {h}">\n{body}\n</svg>\n')
    with open(os.path.join(OUT, name + ".svg"), "w", encoding="utf-8") as f:
        f.write(text)


def grad(gid, top, bottom, vertical=True):
    x2, y2 = ("0", "1") if vertical else ("1", "0")
    return (f'<defs><linearGradient id="{gid}" x1="0" y1="0" x2="{x2}" y2="{y2}">'
            f'<stop offset="0" stop-color="{top}"/><stop offset="1" stop-color="{bottom}"/>'
            f'</linearGradient></defs>')


STATES = {
    "": ("#ffffff", "#dfe7f0", "#9fb3c8", "#16324f"),
    "_down": ("#c9d8ea", "#a9bfd8", "#5b7ea3", "#0d2238"),
    "_disable": ("#f2f4f6", "#e6e9ec", "#c8ced4", "#a7b0b9"),
}


def key_face(w, h, state, fill_top=None, fill_bottom=None, stroke=None):
    top, bottom, line, _ = STATES[state]
    if fill_top:
        top, bottom, line = fill_top, fill_bottom, stroke
    return (grad("g", top, bottom) +
            f'<rect x="1" y="1" width="{w - 2}" height="{h - 2}" rx="7" fill="url(#g)" '
            f'stroke="{line}" stroke-width="1.2"/>')


def dial_keys():
    letters = ["", "", "ABC", "DEF", "GHI", "JKL", "MNO", "PQRS", "TUV", "WXYZ"]
    faces = [str(i) for i in range(10)] + ["*", "#"]
    for i, face in enumerate(faces):
        for state, (_, _, _, ink) in STATES.items():
            sub = letters[i] if i < 10 else ""
            y = 22 if sub else 25
            size = 17 if face not in "*#" else 20
            body = key_face(56, 34, state)
            body += (f'<text x="28" y="{y}" font-family="{FONT}" font-size="{size}" '
                     f'font-weight="bold" fill="{ink}" text-anchor="middle">{face}</text>')
            if sub:
                body += (f'<text x="28" y="31" font-family="{FONT}" font-size="7" '
                         f'fill="{ink}" text-anchor="middle" opacity="0.7">{sub}</text>')
            svg(f"key{i}{state}", 56, 34, body)


HANDSET = ('<path d="M-9,-3 C-9,-8 9,-8 9,-3 L9,0 C9,1 8,2 7,2 L4,1 C3,1 3,0 3,-1 '
           'L3,-2 C1,-3 -1,-3 -3,-2 L-3,-1 C-3,0 -3,1 -4,1 L-7,2 C-8,2 -9,1 -9,0 Z" '
           'fill="#ffffff"/>')


def coloured_button(name, w, h, colour, dark, glyph):
    variants = {
        "": (colour, dark, dark, 1.0),
        "_down": (dark, dark, "#0b1a2a", 1.0),
        "_disable": ("#c8ced4", "#aeb6bf", "#9aa3ad", 0.8),
    }
    for state, (top, bottom, line, op) in variants.items():
        body = key_face(w, h, state, top, bottom, line)
        body += f'<g transform="translate({w / 2},{h / 2 + 2}) scale(1.3)" opacity="{op}">{glyph}</g>'
        svg(name + state, w, h, body)


def small_button(name, glyph):
    for state, (_, _, _, ink) in STATES.items():
        body = key_face(56, 26, state)
        body += f'<g transform="translate(28,13)" fill="none" stroke="{ink}" stroke-width="1.8" ' \
                f'stroke-linecap="round" stroke-linejoin="round">{glyph}</g>'
        svg(name + state, 56, 26, body)


def phone_buttons():
    coloured_button("key_phoneOn", 56, 34, GREEN, GREEN_DARK, HANDSET)
    # The ringing call: the call button with sound waves, shown over it.
    waves = ('<path d="M12,-6 C15,-3 15,3 12,6 M15,-9 C20,-4 20,4 15,9" fill="none" '
             'stroke="#ffffff" stroke-width="1.6" stroke-linecap="round"/>')
    body = key_face(56, 34, "", "#4cc46b", GREEN, GREEN_DARK)
    body += f'<g transform="translate(24,19) scale(1.3)">{HANDSET}</g><g transform="translate(26,17)">{waves}</g>'
    svg("key_PhoneRing", 56, 34, body)
    coloured_button("key_phoneOff", 56, 34, RED, RED_DARK,
                    f'<g transform="rotate(135)">{HANDSET}</g>')
    clear = ('<path d="M-9,0 L-4,-6 L9,-6 L9,6 L-4,6 Z" fill="none" stroke="#ffffff" stroke-width="1.6"/>'
             '<path d="M-1,-3 L5,3 M5,-3 L-1,3" stroke="#ffffff" stroke-width="1.6"/>')
    coloured_button("key_Clear", 56, 34, GREY, GREY_DARK, clear)
    small_button("buttonRedial", '<path d="M6,-3 A7,7 0 1,0 7,2"/><path d="M7,-8 L7,-2 L1,-2"/>')
    small_button("buttonVoicemail", '<circle cx="-5" cy="0" r="4"/><circle cx="5" cy="0" r="4"/>'
                 '<path d="M-5,4 L5,4"/>')
    small_button("buttonCallDivert", '<path d="M-9,4 L-2,-3 L3,2 L9,-4"/><path d="M4,-4 L9,-4 L9,1"/>')


def header():
    for name, chevron in (("phoneStatusHeader", "M-5,2 L0,-3 L5,2"),
                          ("phoneStatusHeader1", "M-5,-2 L0,3 L5,-2")):
        for state, (top, bottom) in (("", (BLUE_LIGHT, BLUE)), ("_down", (BLUE, BLUE_DARK))):
            body = grad("g", top, bottom) + '<rect width="24" height="22" fill="url(#g)"/>'
            body += (f'<path d="{chevron}" transform="translate(12,11)" fill="none" '
                     'stroke="#ffffff" stroke-width="2" stroke-linecap="round"/>')
            svg(name + state, 24, 22, body)


def toolbar():
    glyphs = {
        "buttonCDR": '<path d="M-7,-7 L7,-7 M-7,-2 L7,-2 M-7,3 L7,3 M-7,8 L2,8"/>',
        "buttonCB": HANDSET.replace('fill="#ffffff"', 'fill="none"') +
                    '<path d="M2,6 L8,6 M5,3 L8,6 L5,9"/>',
        "buttonSendSMS": '<rect x="-8" y="-6" width="16" height="12" rx="1.5"/><path d="M-8,-6 L0,1 L8,-6"/>',
        "buttonAddFriend": '<circle cx="-2" cy="-4" r="4"/><path d="M-9,8 C-9,1 5,1 5,8"/>'
                           '<path d="M7,-4 L7,2 M4,-1 L10,-1"/>',
        "buttonAddMoney": '<circle cx="0" cy="0" r="8"/><path d="M3,-4 C0,-6 -4,-5 -3,-2 C-2,1 4,0 3,3 '
                          'C2,6 -2,6 -4,4 M0,-7 L0,7"/>',
    }
    inks = {"": BLUE_DARK, "_down": "#0b1a2a", "_disable": "#a7b0b9"}
    backs = {"": "none", "_down": "#c9d8ea", "_disable": "none"}
    for name, glyph in glyphs.items():
        for state in ("", "_down", "_disable"):
            body = f'<rect x="1" y="1" width="26" height="26" rx="5" fill="{backs[state]}"/>'
            body += (f'<g transform="translate(14,14)" fill="none" stroke="{inks[state]}" '
                     f'stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round">{glyph}</g>')
            svg(name + state, 28, 28, body)


def tabs():
    glyphs = {
        "contact": '<circle cx="0" cy="-4" r="4.5"/><path d="M-8,9 C-8,1 8,1 8,9"/>',
        "history": '<circle cx="0" cy="0" r="8"/><path d="M0,-5 L0,0 L4,3"/>',
        "balance": '<rect x="-9" y="-6" width="18" height="12" rx="2"/><path d="M-9,-2 L9,-2"/>'
                   '<circle cx="4" cy="2" r="1.5"/>',
    }
    for name, glyph in glyphs.items():
        for state, (top, bottom, ink) in (("on", ("#ffffff", "#e8eef5", BLUE_DARK)),
                                          ("off", (BLUE, BLUE_DARK, "#c9dcf2"))):
            body = grad("g", top, bottom) + '<rect width="64" height="28" fill="url(#g)"/>'
            body += (f'<g transform="translate(32,14)" fill="none" stroke="{ink}" stroke-width="1.8" '
                     f'stroke-linecap="round" stroke-linejoin="round">{glyph}</g>')
            svg(f"tap_{name}_{state}", 64, 28, body)


LOGO = ('<circle cx="0" cy="0" r="18" fill="{c}"/>'
        '<path d="M-8,-2 C-8,-10 8,-10 8,-2" fill="none" stroke="#ffffff" stroke-width="3" '
        'stroke-linecap="round"/>'
        '<rect x="-11" y="-4" width="6" height="9" rx="2" fill="#ffffff"/>'
        '<rect x="5" y="-4" width="6" height="9" rx="2" fill="#ffffff"/>'
        '<path d="M-3,8 C-1,10 1,10 3,8" fill="none" stroke="#ffffff" stroke-width="2" '
        'stroke-linecap="round"/>')


def login():
    body = f'<g transform="translate(26,30)">{LOGO.format(c=BLUE)}</g>'
    body += (f'<text x="52" y="38" font-family="{FONT}" font-size="24" font-weight="bold" '
             f'fill="{BLUE_DARK}">Ombrix</text>')
    svg("login_tarvlogo", 160, 60, body)
    svg("about_logo", 160, 60, body)
    svg("ombrix", 64, 64, f'<g transform="translate(32,32) scale(1.6)">{LOGO.format(c=BLUE)}</g>')
    svg("login_signin", 48, 48, f'<circle cx="24" cy="24" r="22" fill="#e8eef5" stroke="{BLUE_LIGHT}"/>'
        f'<g transform="translate(24,25)" fill="none" stroke="{BLUE}" stroke-width="3" '
        'stroke-linecap="round"><circle cx="0" cy="-6" r="6"/><path d="M-12,14 C-12,2 12,2 12,14"/></g>')
    arrow = '<path d="M-6,0 L6,0 M1,-5 L6,0 L1,5" fill="none" stroke="#ffffff" stroke-width="2.2" stroke-linecap="round"/>'
    cross = '<path d="M-5,-5 L5,5 M5,-5 L-5,5" fill="none" stroke="#ffffff" stroke-width="2.2" stroke-linecap="round"/>'
    coloured_button("login_loginbut", 96, 30, GREEN, GREEN_DARK, arrow)
    coloured_button("login_cancelbut", 96, 30, GREY, GREY_DARK, cross)
    os.remove(os.path.join(OUT, "login_cancelbut_disable.svg"))
    spin = "".join(
        f'<circle cx="{16 + 11 * __import__("math").cos(i * 0.785):.2f}" '
        f'cy="{16 + 11 * __import__("math").sin(i * 0.785):.2f}" r="2.6" fill="{BLUE}" '
        f'opacity="{0.2 + i * 0.1:.1f}"/>' for i in range(8))
    svg("login_ani", 32, 32, spin)
    svg("login_background", 64, 64, grad("g", "#ffffff", "#d6e4f3") + '<rect width="64" height="64" fill="url(#g)"/>')


def speaker_micro():
    spk = ('<path d="M-7,-3 L-3,-3 L2,-7 L2,7 L-3,3 L-7,3 Z" fill="{ink}"/>'
           '<path d="M5,-4 C7,-2 7,2 5,4" fill="none" stroke="{ink}" stroke-width="1.5"/>')
    mic = ('<rect x="-3" y="-8" width="6" height="11" rx="3" fill="{ink}"/>'
           '<path d="M-6,0 C-6,7 6,7 6,0 M0,5 L0,8" fill="none" stroke="{ink}" stroke-width="1.5"/>')
    slash = f'<path d="M-8,8 L8,-8" stroke="{RED}" stroke-width="2.2" stroke-linecap="round"/>'
    for name, glyph in (("spk", spk), ("mic", mic)):
        svg(f"{name}_on", 22, 22, f'<g transform="translate(11,11)">{glyph.format(ink=BLUE_DARK)}</g>')
        svg(f"{name}_off", 22, 22,
            f'<g transform="translate(11,11)">{glyph.format(ink=GREY)}{slash}</g>')
    # The address book's button sits on the blue dial pad: a small white key like the others.
    top, bottom, line, ink = STATES[""]
    svg("phonebooks", 22, 22, grad("g", top, bottom) +
        f'<rect x="1" y="1" width="20" height="20" rx="4" fill="url(#g)" stroke="{line}" '
        f'stroke-width="1.2"/><g transform="translate(3,3)">'
        f'<rect x="3" y="1.5" width="10" height="13" rx="1.5" fill="none" '
        f'stroke="{ink}" stroke-width="1.4"/><circle cx="8" cy="6.5" r="2" fill="{ink}"/>'
        f'<path d="M5,12 C5,9 11,9 11,12" fill="{ink}"/></g>')


STATUS = {
    "online": ("#2fb84f", '<path d="M-3,0 L-1,2.5 L3.5,-2.5" fill="none" stroke="#fff" stroke-width="1.6"/>'),
    "busy": ("#d23b3b", '<path d="M-3.5,0 L3.5,0" stroke="#fff" stroke-width="2"/>'),
    "brb": ("#ef8a1a", '<path d="M0,-3.5 L0,0 L2.5,1.5" fill="none" stroke="#fff" stroke-width="1.5"/>'),
    "away": ("#e8c21a", '<path d="M0,-3.5 L0,0 L2.5,1.5" fill="none" stroke="#fff" stroke-width="1.5"/>'),
    "onthephone": ("#1f5fa8", '<g transform="scale(0.38)">' + HANDSET + '</g>'),
    "free2chat": ("#8e4fc2", '<path d="M-3,-2 L3,-2 M-3,1 L1,1" stroke="#fff" stroke-width="1.4"/>'),
    "offline": ("#9aa3ad", '<circle r="2.5" fill="none" stroke="#fff" stroke-width="1.4"/>'),
}


def status():
    for name, (colour, mark) in STATUS.items():
        badge = f'<circle r="6.5" fill="{colour}" stroke="#ffffff" stroke-width="1"/>{mark}'
        svg(f"status_{name}_16x16", 16, 16, f'<g transform="translate(8,8)">{badge}</g>')
        svg(f"status_{name}_48x48", 48, 48, f'<g transform="translate(24,24) scale(3.2)">{badge}</g>')
    phone = (f'<rect x="9" y="6" width="6" height="9" rx="1.2" fill="#ffffff" stroke="{BLUE_DARK}" '
             'stroke-width="0.9"/>')
    for name in ("online", "offline"):
        colour = STATUS[name][0]
        svg(f"status_m{name}_16x16", 16, 16,
            f'<g transform="translate(6.5,7)"><circle r="5.5" fill="{colour}"/></g>{phone}')
    for state, top in (("", "#ffffff"), ("_hot", "#e6f0fb"), ("_down", "#c9d8ea")):
        svg(f"status_button{state}", 24, 24,
            grad("g", top, "#dfe7f0") + '<rect x="0.5" y="0.5" width="23" height="23" rx="4" '
            f'fill="url(#g)" stroke="#9fb3c8"/><path d="M8,10 L12,14 L16,10" fill="none" '
            f'stroke="{BLUE_DARK}" stroke-width="1.8" stroke-linecap="round"/>')


def trees():
    svg("friends_node_close", 16, 16, f'<path d="M6,4 L11,8 L6,12 Z" fill="{BLUE_DARK}"/>')
    svg("friends_node_open", 16, 16, f'<path d="M4,6 L12,6 L8,11 Z" fill="{BLUE_DARK}"/>')
    arrow = '<path d="M-4,4 L4,-4 M-1,-4 L4,-4 L4,1" fill="none" stroke="{c}" stroke-width="1.8" stroke-linecap="round"/>'
    svg("callhistory_callout", 16, 16, f'<g transform="translate(8,8)">{arrow.format(c=GREEN)}</g>')
    svg("callhistory_callinn", 16, 16, f'<g transform="translate(8,8) rotate(180)">{arrow.format(c=RED)}</g>')
    svg("callhistory_calliny", 16, 16, f'<g transform="translate(8,8) rotate(180)">{arrow.format(c=BLUE)}</g>')


def resources_module():
    svg("CUR_HAND", 32, 32, '<path d="M9,2 C10.5,2 11.5,3 11.5,4.5 L11.5,13 L13,13 L13,10.5 C13,9 16,9 16,10.5 '
        'L16,13 L17,13 L17,11.5 C17,10 20,10 20,11.5 L20,14 L21,14 L21,13 C21,11.5 24,11.5 24,13 '
        'L24,20 C24,25 21,28 17,28 L14,28 C11,28 9,26 7,23 L3.5,17 C2.5,15.5 4.5,14 6,15.5 L6.5,16 '
        'L6.5,4.5 C6.5,3 7.5,2 9,2 Z" fill="#ffffff" stroke="#000000" stroke-width="1.2"/>')
    svg("ICON_CHAT", 32, 32, f'<path d="M4,6 C4,4 6,3 8,3 L24,3 C26,3 28,4 28,6 L28,19 C28,21 26,22 24,22 '
        f'L13,22 L7,28 L8,22 C6,22 4,21 4,19 Z" fill="{BLUE}"/><path d="M9,10 L23,10 M9,15 L19,15" '
        'stroke="#ffffff" stroke-width="2" stroke-linecap="round"/>')
    svg("BMP_FONT", 16, 16, f'<text x="8" y="13" font-family="{FONT}" font-size="13" font-weight="bold" '
        f'fill="{BLUE_DARK}" text-anchor="middle">A</text>')


def main():
    os.makedirs(OUT, exist_ok=True)
    for step in (dial_keys, phone_buttons, header, toolbar, tabs, login, speaker_micro, status,
                 trees, resources_module):
        step()
    return 0


if __name__ == "__main__":
    sys.exit(main())
