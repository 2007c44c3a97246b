"""Run-time services shared by every korvex run: settings, console, monitoring,
run logging and job reporting."""
