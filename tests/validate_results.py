#!/usr/bin/env python3
"""Checks results files against docs/results.schema.json.

usage: validate_results.py SCHEMA FILE...
Prints each fault with its file and path in the document; status 1 on any.
"""
import json
import sys

import jsonschema


def main():
    schema = json.load(open(sys.argv[1]))
    validator = jsonschema.Draft7Validator(schema)
    bad = 0
    for name in sys.argv[2:]:
        doc = json.load(open(name))
        for err in validator.iter_errors(doc):
            where = "/".join(str(p) for p in err.absolute_path)
            print(f"{name}: {where}: {err.message}")
            bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
