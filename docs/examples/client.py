#!/usr/bin/python3
"""Example client of the Halvorine Helper agent (being written)."""
