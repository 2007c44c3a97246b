"""Class label tables of ImageNet-1k, Imagenette and Pascal VOC."""
import hashlib

import pytest

from korvex.vision import label_sets

# (index, full text, short label): the rows that tell a faithful table apart.
TELLING_ROWS = [
    (0, "tench, Tinca tinca", "tench"),
    (1, "goldfish, Carassius auratus", "goldfish"),
    (2, "great white shark, white shark, man-eater, man-eating shark, Carcharodon carcharias",
     "great white shark"),
    (6, "stingray", "stingray"),
    (50, "American alligator, Alligator mississipiensis", "American alligator"),
    (134, "crane", "crane"),
    (217, "English springer, English springer spaniel", "English springer"),
    (241, "EntleBucher", "EntleBucher"),
    (264, "Cardigan, Cardigan Welsh corgi", "Cardigan"),
    (296, "ice bear, polar bear, Ursus Maritimus, Thalarctos maritimus", "ice bear"),
    (345, "ox", "ox"),
    (412, "ashcan, trash can, garbage can, wastebin, ash bin, ash-bin, ashbin, dustbin, "
          "trash barrel, trash bin", "ashcan"),
    (474, "cardigan", "cardigan"),
    (517, "crane", "crane"),
    (607, "jack-o'-lantern", "jack-o'-lantern"),
    (638, "maillot", "maillot"),
    (639, "maillot, tank suit", "maillot"),
    (757, "recreational vehicle, RV, R.V.", "recreational vehicle"),
    (836, "sunglass", "sunglass"),
    (837, "sunglasses, dark glasses, shades", "sunglasses"),
    (999, "toilet tissue, toilet paper, bathroom tissue", "toilet tissue"),
]


@pytest.mark.parametrize("index,text,label", TELLING_ROWS, ids=[str(row[0]) for row in TELLING_ROWS])
def test_imagenet_rows(index, text, label):
    assert label_sets.imagenet_dict[index] == text
    assert label_sets.imagenet[index] == label


# SHA-256 of the 1000 texts in class order, joined by line breaks: checked
# against the synset data below when it was recorded.
IMAGENET_TEXTS_SHA256 = "a40d9be82eb4738becd1dd69991b89f87f309975e860a6f3f45395d8c06a7e0d"


def test_all_imagenet_texts_match_their_checksum():
    texts = "\n".join(label_sets.imagenet_dict[i] for i in range(1000))
    assert hashlib.sha256(texts.encode()).hexdigest() == IMAGENET_TEXTS_SHA256


def test_all_imagenet_texts_are_the_published_synset_names():
    timm_data = pytest.importorskip("timm.data")
    synsets = timm_data.ImageNetInfo("imagenet-1k")
    published = {i: synsets.index_to_description(i) for i in range(synsets.num_classes())}
    differing = {i: (text, published.get(i))
                 for i, text in label_sets.imagenet_dict.items() if text != published.get(i)}
    assert len(published) == 1000 and differing == {}


def test_imagenet_dict_is_keyed_by_class_index_in_order():
    table = label_sets.imagenet_dict
    assert list(table) == list(range(1000))
    assert all(type(key) is int for key in table)
    for absent in (1000, "0", -1):
        with pytest.raises(KeyError):
            table[absent]


def test_imagenet_texts_are_clean_name_lists():
    texts = list(label_sets.imagenet_dict.values())
    assert all(type(text) is str and text.isascii() for text in texts)
    assert all(text == text.strip() and ",  " not in text for text in texts)
    assert all(",," not in text and text.count(",") == text.count(", ") for text in texts)
    assert all(1 <= len(text.split(", ")) <= 10 for text in texts)
    assert sum("," not in text for text in texts) == 508
    assert "Brabancon griffon" in texts and "consomme" in texts
    # "crane" (134, 517) is the one text held twice.
    assert len(set(texts)) == 999


def test_imagenet_labels_are_the_first_names_in_class_order():
    labels, texts = label_sets.imagenet, label_sets.imagenet_dict
    assert len(labels) == 1000
    assert labels == [texts[i].split(",")[0] for i in range(1000)]
    assert len(set(labels)) == 998
    # A label does not identify one class; case tells two apart.
    assert labels.index("crane") == 134 and labels.index("maillot") == 638
    assert labels[639] == texts[638]
    assert labels[264] == "Cardigan" and labels[474] == "cardigan"
    with pytest.raises(IndexError):
        labels[1000]


def test_imagenette_labels_are_imagenet_labels_under_their_own_indices():
    assert label_sets.imagenette == [
        "tench", "English springer", "cassette player", "chain saw", "church",
        "French horn", "garbage truck", "gas pump", "golf ball", "parachute",
    ]
    imagenet_indices = [0, 217, 482, 491, 497, 566, 569, 571, 574, 701]
    assert [label_sets.imagenet[i] for i in imagenet_indices] == label_sets.imagenette


def test_pascal_voc_has_the_background_first():
    assert label_sets.pascal_voc == [
        "background", "aeroplane", "bicycle", "bird", "boat", "bottle", "bus", "car", "cat",
        "chair", "cow", "diningtable", "dog", "horse", "motorbike", "person", "pottedplant",
        "sheep", "sofa", "train", "tvmonitor",
    ]
    assert not set(label_sets.pascal_voc) & set(label_sets.imagenet)


def test_readers_share_the_module_tables():
    import importlib
    again = importlib.import_module("korvex.vision.label_sets")
    assert again.imagenet is label_sets.imagenet
    assert [name for name in vars(label_sets) if not name.startswith("__")] == [
        "imagenet_dict", "imagenet", "imagenette", "pascal_voc"]


def test_imports_with_no_outside_library(run_python):
    result = run_python("""
import sys

class Refuse:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] != "korvex":
            raise ImportError("refused: " + name)

sys.meta_path.insert(0, Refuse())
before = set(sys.modules)
from korvex.vision import label_sets
print(sorted(set(sys.modules) - before), len(label_sets.imagenet))
""")
    assert result.stdout.strip() == "['korvex', 'korvex.vision', 'korvex.vision.label_sets'] 1000", result.stderr
