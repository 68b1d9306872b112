"""`python3 -m brovatil`: shows which plug-in the package uses and whether it loads;
`python3 -m brovatil sweep|report|demo ...` runs the word-length sweep, the report and the demo's
guided part (``--help`` on each)."""

import sys

import brovatil


def check():
    print(f"brovatil {brovatil.__version__}")
    print(f"extension: {brovatil._brovatil.__file__}")
    print(f"plug-in:   {brovatil.plugin_path()}")
    none = brovatil.Quantizer("none")
    try:
        y, _ = brovatil.filter([1.0, -1.0], [1.0, 2.0, 4.0],
                               multiplicand=none, product=none, sum=none)
    except (brovatil.LoadError, brovatil.HostError) as error:
        print(f"Error: {error}", file=sys.stderr)
        return 1
    print(f"check:     filter([1, -1], [1, 2, 4]) = {y.tolist()}")
    return 0


def main(argv):
    if not argv:
        return check()
    from brovatil._command import main as command
    return command(argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
