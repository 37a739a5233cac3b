#!/usr/bin/env python3
"""Every word the app shows comes from the translation table (app/core/strings.cpp).

Reads the C++ sources of app/ (core, ui and the library's entry) with a small tokenizer and reports the string
literals that carry words into the interface from anywhere else:
  1. a literal given to a call that shows text (setText, setToolTip, addItem, a toast, a dialog…) that is
     not a key of the table, nor a placeholder's name where its value is given; a literal looked up with t()
     must be a key (or the start of one, joined to the rest);
  2. a literal holding a letter beyond ASCII (ı ş ğ ç ö ü ä ß …) together with a format placeholder (%1,
     {name}), anywhere: a line assembled for the user, as the connection info's video line was; in the
     screens (app/ui) any literal with such a letter: only the app log writes words there;
  3. in the screens, a literal that is text (words and a blank) with a format placeholder.
Log calls are the system's own lines and are not looked at, nor style sheets and object names. What passes
without the table is no word: numbers, symbols, placeholders, addresses (scheme://…) and lower-case names
(icons of the icon font, identifiers). Copyright notices of the licences page stay as their holders wrote them, and the
toolbar's "Ctrl+Alt+Del" is a fixed text.

  visible_texts_test.py <source root>          scans the tree; exit 1 with one line per finding
  visible_texts_test.py <source root> --self   the scanner against the cases it must and must not report
"""
import os
import re
import sys
import unicodedata

# Calls whose literal arguments reach the screen.
SINKS = {
    "setText", "setToolTip", "setWindowTitle", "setPlaceholderText", "setStatusTip", "setWhatsThis",
    "setAccessibleName", "setAccessibleDescription", "setTitle", "setHeaderLabels", "setHorizontalHeaderLabels",
    "setItemText", "setTabText", "setTabToolTip", "addItem", "addItems", "insertItem", "addAction", "addButton",
    "addTab", "showMessage", "setInformativeText", "setDetailedText", "showToast", "snack", "toast",
    "confirmDialog", "askText", "QMessageBox", "QLabel", "QPushButton", "QCheckBox", "QRadioButton", "QAction",
    "QGroupBox", "ElidedLabel", "makeButton", "SettingRow", "SettingsGroup", "SectionTitle", "SessionToolButton",
    "SessionKeyButton", "IconButton", "add", "item",
}
# Calls that write the app's log or Qt's messages: their words are the system's own.
LOG_CALLS = {"i", "w", "e", "d", "qDebug", "qInfo", "qWarning", "qCritical", "qFatal", "logLine"}
LOG_OWNERS = {"AppLog"}
# Calls whose literals are never shown: style sheets, names for automation, properties.
NOT_SHOWN = {"setStyleSheet", "setObjectName", "setProperty", "property", "findChild", "findChildren", "objectName"}
# Literals kept as their authors wrote them: (file, start of the literal). The key chord's name on the
# toolbar is a fixed text in every language, as the special-keys bar's labels are.
VERBATIM = {("app/ui/settings/settings_logic.cpp", "Copyright"), ("app/ui/session/session_toolbar.cpp", "Ctrl+Alt+Del")}
NAME = re.compile(r"[a-z][a-z0-9_]*")
# Wrappers that only make a QString of a literal.
WRAPPERS = {"QStringLiteral", "QLatin1String", "QLatin1StringView", "QString", "u8", "tr", "fromUtf8",
            "fromLatin1", "QStringView"}

TOKEN = re.compile(
    r'''(?P<ws>\s+)|(?P<lcomment>//[^\n]*)|(?P<bcomment>/\*.*?\*/)'''
    r'''|(?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^()\\\s]{0,16})\((?P<rawbody>.*?)\)(?P=delim)")'''
    r'''|(?P<str>(?:u8|u|U|L)?"(?:[^"\\\n]|\\.)*")'''
    r'''|(?P<chr>(?:u8|u|U|L)?'(?:[^'\\\n]|\\.)*')'''
    r'''|(?P<ident>[A-Za-z_][A-Za-z_0-9]*)|(?P<num>\d[\w.']*)|(?P<punct>::|->|.)''',
    re.S)
ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "\\": "\\", '"': '"', "'": "'", "0": "\0", "?": "?"}


def unescape(body):
    out, i = [], 0
    while i < len(body):
        c = body[i]
        if c == "\\" and i + 1 < len(body):
            n = body[i + 1]
            if n in "uU":
                width = 4 if n == "u" else 8
                out.append(chr(int(body[i + 2:i + 2 + width], 16)))
                i += 2 + width
                continue
            if n == "x":
                m = re.match(r"[0-9a-fA-F]+", body[i + 2:])
                out.append(chr(int(m.group(), 16)))
                i += 2 + len(m.group())
                continue
            out.append(ESCAPES.get(n, n))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def tokens(text):
    """(kind, value, line) for every token that is not blank or a comment; adjacent literals are joined."""
    out, line = [], 1
    for m in TOKEN.finditer(text):
        kind = m.lastgroup if m.lastgroup not in ("delim", "rawbody") else "raw"
        value = m.group()
        if kind in ("ws", "lcomment", "bcomment"):
            line += value.count("\n")
            continue
        if kind == "raw":
            kind, value = "str", m.group("rawbody")
        elif kind == "str":
            value = unescape(value[value.index('"') + 1:-1])
        if kind == "str" and out and out[-1][0] == "str":
            out[-1] = ("str", out[-1][1] + value, out[-1][2])
        else:
            out.append((kind, value, line))
        line += m.group().count("\n")
    return out


PLACEHOLDER = re.compile(r"%L?\d{1,2}|\{[a-z_]+\}")


def words(text):
    """The runs of two or more letters once placeholders are gone."""
    bare = PLACEHOLDER.sub(" ", text)
    runs, run = [], ""
    for ch in bare:
        if unicodedata.category(ch).startswith("L"):
            run += ch
        else:
            if len(run) >= 2:
                runs.append(run)
            run = ""
    if len(run) >= 2:
        runs.append(run)
    return runs


def beyond_ascii_letter(text):
    return any(ord(ch) > 127 and unicodedata.category(ch).startswith("L") for ch in text)


def read_table(root):
    text = open(os.path.join(root, "app/core/strings.cpp"), encoding="utf-8").read()
    keys = set(re.findall(r'^\s*\{"([a-z0-9_]+)",', text, re.M))
    names = set(re.findall(r"\{([a-z_]+)\}", text))
    return keys, names


class Scanner:
    def __init__(self, keys, placeholder_names):
        self.keys = keys
        self.names = placeholder_names

    def scan(self, text, path="app/ui/<text>"):
        screens = path.startswith("app/ui/") or path == "app/library.cpp"
        toks = tokens(text)
        findings = []
        # Open calls, innermost last: (name, depth at its parenthesis).
        stack, depth = [], 0
        streamed_log = False  # inside a statement that begins with qWarning() << …
        for i, (kind, value, line) in enumerate(toks):
            if kind == "punct" and value in (";", "{", "}"):
                streamed_log = False
            if kind == "ident" and value in LOG_CALLS and value.startswith("q"):
                streamed_log = True
            if kind == "punct" and value == "(":
                name = toks[i - 1][1] if i > 0 and toks[i - 1][0] == "ident" else ""
                owner = toks[i - 3][1] if i > 2 and toks[i - 2][1] == "::" else ""
                stack.append((name, owner))
                depth += 1
                continue
            if kind == "punct" and value == ")":
                if stack:
                    stack.pop()
                depth = max(0, depth - 1)
                continue
            if kind != "str":
                continue
            calls = [n for n, _ in stack if n not in WRAPPERS]
            logged = streamed_log or any(n in LOG_CALLS and (n.startswith("q") or n == "logLine" or o in LOG_OWNERS)
                         for n, o in stack)
            if logged or any(n in NOT_SHOWN for n in calls):
                continue
            if any(path == f and value.startswith(start) for f, start in VERBATIM):
                continue
            where = f"{path}:{line}"
            before, after = self.around(toks, i)
            if calls and calls[-1] == "t" and before == "(" and after != "+" and value not in self.keys:
                findings.append(f"{where}: \"{value}\" is looked up but is not a key of the table")
                continue
            shown = [n for n in calls if n in SINKS]
            if shown and not self.acceptable_in_sink(before, value, calls):
                findings.append(f"{where}: \"{value}\" is shown by {shown[-1]}() but is not in the table")
                continue
            assembled = PLACEHOLDER.search(value) and not self.style(value)
            if beyond_ascii_letter(value) and (screens or assembled):
                findings.append(f"{where}: \"{value}\" holds words written outside the table")
                continue
            if screens and assembled and words(value) and " " in value.strip():
                findings.append(f"{where}: \"{value}\" assembles text outside the table")
        return findings

    @staticmethod
    def around(toks, i):
        """The tokens before and after a literal, through the wrappers that make a QString of it."""
        j, k = i - 1, i + 1
        while j > 0 and toks[j][1] == "(" and toks[j - 1][1] in WRAPPERS and k < len(toks) and toks[k][1] == ")":
            j, k = j - 2, k + 1
        return (toks[j][1] if j >= 0 else ""), (toks[k][1] if k < len(toks) else "")

    @staticmethod
    def style(value):
        """A style sheet, a file's content or a protocol line rather than a text."""
        bare = PLACEHOLDER.sub("", value)
        return any(c in bare for c in ";={}\n")

    def acceptable_in_sink(self, before, value, calls):
        if value in self.keys or not words(value):
            return True
        if "://" in value or NAME.fullmatch(value):
            return True
        # A placeholder's name where a value is given for it: {QStringLiteral("name"), …}.
        return before == "{" and value in self.names and "t" in calls


def scan_tree(root, scanner):
    findings = []
    places = [os.path.join(root, "app/core"), os.path.join(root, "app/ui"), os.path.join(root, "app/library.cpp")]
    for place in places:
        files = [place] if os.path.isfile(place) else [
            os.path.join(d, f) for d, subdirs, fs in os.walk(place) for f in fs if f.endswith((".cpp", ".hpp"))]
        for f in sorted(files):
            rel = os.path.relpath(f, root)
            if "/tests/" in rel or rel == "app/core/strings.cpp":
                continue
            findings += scanner.scan(open(f, encoding="utf-8").read(), rel)
    return findings


# What the scanner must report: the words that were in the app's code outside the table, as they were,
# and the ways a word reaches the screen; then what it must let pass.
MUST_REPORT = [
    # The connection info's video line and its figures.
    'return QStringLiteral(" · alınan %1 / çözülen %2 / düşen %3 / anahtar %4 · çözülen boyut %5x%6 · kayıp %7")'
    '.arg(a);',
    'lines << QStringLiteral("%1×%2 · %3 fps").arg(w).arg(h).arg(f);',
    'lines << QStringLiteral("%1 kbps · RTT %2 ms").arg(st.kbps).arg(st.rttMs);',
    # Key names given to a button or a tooltip anywhere else.
    'makeButton(ButtonKind::outlined, QStringLiteral("Ctrl+Alt+Del"), {}, parent);',
    'b->setToolTip(QStringLiteral("Ctrl+Alt+Del"));',
    'auto* b = new QPushButton(QStringLiteral("Del"), row_);',
    'k.push_back({QStringLiteral("Pos1"), SpecialKey::key, 0x4A}); label->setText(u8"Grüße");',
    'box->setWindowTitle("Settings");',
    'edit->setPlaceholderText(QLatin1String("Search devices"));',
    'combo->addItem(QStringLiteral("Dark"), QStringLiteral("dark"));',
    'showToast(this, QStringLiteral("Copied"), ToastKind::success);',
    'auto* m = new QMessageBox(QMessageBox::Question, QStringLiteral("Start?"), text);',
    'label->setText(s.t(QStringLiteral("no_such_key_here")));',
    'label->setText(R"(Two words)");',
]
MUST_PASS = [
    'label->setText(S::of().t(QStringLiteral("copied")));',
    'toast(s.t(QStringLiteral("file_sent"), {{QStringLiteral("name"), file}}));',
    'label->setText(QStringLiteral("%1 · %2").arg(a).arg(b));',
    'label->setText(QStringLiteral("•••"));',
    'b->setText(QStringLiteral("F%1").arg(n));',
    'setObjectName(QStringLiteral("monitor_%1").arg(i));',
    'AppLog::i(QStringLiteral("görüntü yok %1sn: %2 kbps").arg(n).arg(k));',
    'qWarning() << QStringLiteral("tepsi başlatılamadı");',
    'QJsonObject o{{QStringLiteral("server_url"), url}};',
    '// label->setText("Kommentar mit Wörtern");',
    'label->setText(QStringLiteral("\\u2014"));',
]


def self_test(root):
    keys, names = read_table(root)
    scanner = Scanner(keys, names)
    failed = 0
    for case in MUST_REPORT:
        if not scanner.scan(case):
            print(f"not reported: {case}")
            failed += 1
    for case in MUST_PASS:
        found = scanner.scan(case)
        if found:
            print(f"reported wrongly: {case}: {found}")
            failed += 1
    return failed


def main():
    root = sys.argv[1]
    if "--self" in sys.argv[2:]:
        failed = self_test(root)
        print(f"visible texts: scanner cases, {failed} wrong")
        return 1 if failed else 0
    keys, names = read_table(root)
    findings = scan_tree(root, Scanner(keys, names))
    for f in findings:
        print(f)
    print(f"visible texts: {len(findings)} written outside the translation table")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
