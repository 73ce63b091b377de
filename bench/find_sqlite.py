#!/usr/bin/env python3
"""The reference side of the search benchmark: SQLite's full-text search
(FTS5, trigram tokenizer, which ignores case) in-process over the records of
a data file. Each query asks for the count of matches and the first page of
10 in file order, as the list route answers.
Usage: find_sqlite.py DATA_FILE SECONDS TERM...   prints "term q/s count"."""
import json
import sqlite3
import sys
import time

FIELDS = ["customerName", "intendedProduct", "version", "description", "solution",
          "type", "module", "statusProgress", "reporter"]


def main():
    path, seconds, terms = sys.argv[1], float(sys.argv[2]), sys.argv[3:]
    with open(path, encoding="utf-8") as f:
        records = json.load(f)
    db = sqlite3.connect(":memory:")
    db.execute("CREATE VIRTUAL TABLE t USING fts5(%s, tokenize='trigram')" % ", ".join(FIELDS))
    db.executemany("INSERT INTO t(rowid, %s) VALUES (?, %s)" % (", ".join(FIELDS), ", ".join("?" * len(FIELDS))),
                   ((i + 1, *(r[k] for k in FIELDS)) for i, r in enumerate(records)))
    db.commit()
    for term in terms:
        match = '"%s"' % term.replace('"', '""')
        count_q = "SELECT count(*) FROM t WHERE t MATCH ?"
        page_q = "SELECT rowid, %s FROM t WHERE t MATCH ? ORDER BY rowid LIMIT 10" % ", ".join(FIELDS)
        done = 0
        start = time.perf_counter()
        while True:
            count = db.execute(count_q, (match,)).fetchone()[0]
            db.execute(page_q, (match,)).fetchall()
            done += 1
            elapsed = time.perf_counter() - start
            if elapsed >= seconds:
                break
        print("%s %.0f %d" % (term, done / elapsed, count), flush=True)


if __name__ == "__main__":
    main()
