#!/usr/bin/env python3
"""Set one key of an INI file with the standard library's configparser:
read the whole file, set SECTION/KEY to VALUE, write the file back.

Usage: ini_set.py FILE SECTION KEY VALUE

A peer of setupVT in the benchmark; it is not part of the product.
"""
import configparser
import sys


def main():
    path, section, key, value = sys.argv[1:5]
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str  # keep the case of keys, as setupVT does
    with open(path, encoding="utf-8") as f:
        parser.read_file(f)
    if not parser.has_section(section):
        parser.add_section(section)
    parser.set(section, key, value)
    with open(path, "w", encoding="utf-8") as f:
        parser.write(f)


if __name__ == "__main__":
    main()
