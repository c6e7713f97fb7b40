#!/usr/bin/env python3
"""A stand-in for the desktop's package installer: writes the file it was asked to open into LOG.
Usage: record_open.py LOG FILE"""
import sys

with open(sys.argv[1], "a", encoding="utf-8") as f:
    f.write(sys.argv[2] + "\n")
