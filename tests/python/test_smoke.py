import kovra

def test_imports():
    assert kovra.__name__ == "kovra"
