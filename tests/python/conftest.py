"""What every test file of the module shares."""

# The moment the tests' episodes are stamped from: a fixed Unix time, so that
# ages, decay and orderings come out the same on every run.
T0 = 1_700_000_000
