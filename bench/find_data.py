#!/usr/bin/env python3
"""Writes a data file of N customer records (about 800 bytes each) in the
service's layout, with words of known frequency for the search benchmark:
  "export"     in about 96% of the records (all but every 25th),
  "escalation" in about 1.7% (every 59th),
  "quasar"     in N / 5000 records (every 5000th; 20 at 100,000),
  "xylophone"  in none.
Usage: find_data.py N OUT"""
import json
import random
import sys

WORDS = ("account invoice report quarterly figures attachment module release server client portal login "
         "password reset timeout slow error warning crash update install upgrade licence customer order "
         "shipment warehouse stock price discount tax currency language translation printer label barcode "
         "scanner mobile tablet browser cache session token database backup restore archive schedule "
         "meeting training manual document template signature approval workflow ticket priority").split()
NAMES = "Müller Schmidt Dupont Rossi García Nowak Svensson Novák Kovács Öztürk Papadopoulos Jensen".split()
TYPES = ["Bug", "Feature", "Support", "Question", "Task"]
MODULES = ["Reporting", "Billing", "Auth", "Inventory", "Export", "Mobile", "Admin"]
STATUSES = ["New", "In progress", "Waiting for customer", "Done", "Rejected"]


def main():
    count = int(sys.argv[1])
    out = sys.argv[2]
    rng = random.Random(7)
    parts = []
    for i in range(count):
        words = [rng.choice(WORDS) for _ in range(60)]
        if i % 25:
            words.insert(rng.randrange(len(words)), "export")
        if i % 59 == 0:
            words.insert(rng.randrange(len(words)), "escalation")
        if i % 5000 == 0:
            words.insert(rng.randrange(len(words)), "quasar")
        text = " ".join(words)
        cut = len(text) * 2 // 3
        record = {
            "id": "%032x" % (0x4000_0000_0000_4000_8000_0000_0000_0000 + i),
            "createdAt": "2026-03-%02dT10:%02d:%02d.123456789+01:00" % (i % 28 + 1, i % 60, (i * 7) % 60),
            "customerName": "%s & Partner %d" % (rng.choice(NAMES), i),
            "intendedProduct": "Product line %d" % (i % 17),
            "version": "%d.%d.%d" % (i % 5, i % 11, i % 23),
            "description": text[:cut],
            "solution": text[cut:],
            "type": TYPES[i % len(TYPES)],
            "module": MODULES[(i * 3) % len(MODULES)],
            "statusProgress": STATUSES[(i * 7) % len(STATUSES)],
            "reporter": "Agent %d" % (i % 40),
        }
        lines = ["  {"]
        items = list(record.items())
        for j, (k, v) in enumerate(items):
            t = json.dumps(v, ensure_ascii=False).replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")
            lines.append('    "%s": %s%s' % (k, t, "," if j + 1 < len(items) else ""))
        lines.append("  }")
        parts.append("\n".join(lines))
    doc = "[]" if not parts else "[\n" + ",\n".join(parts) + "\n]"
    with open(out, "w", encoding="utf-8") as f:
        f.write(doc)


if __name__ == "__main__":
    main()
