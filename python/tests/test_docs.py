"""The worked examples in the package's docstrings run and give what they show."""

import doctest

import pytest

import brovatil
import brovatil._call
import brovatil._codes
import brovatil._filter
import brovatil._quantizer
import brovatil._sweep
import brovatil.design


@pytest.mark.parametrize("module", [brovatil._quantizer, brovatil._call, brovatil._filter,
                                    brovatil._codes, brovatil._sweep, brovatil.design],
                         ids=lambda module: module.__name__)
def test_docstring_examples(module):
    result = doctest.testmod(module, optionflags=doctest.ELLIPSIS)
    assert result.attempted > 0
    assert result.failed == 0


def test_public_names_are_documented():
    for name in brovatil.__all__:
        member = getattr(brovatil, name)
        if callable(member):
            assert member.__doc__, name
