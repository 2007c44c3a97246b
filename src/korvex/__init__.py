"""korvex: see what an image classifier learned.

The package's modules are compiled extension modules; this file only names
the package's version. A version of "0.0.0" marks a development build, which
never reports to error monitoring.
"""

__version__ = "0.1.0"
