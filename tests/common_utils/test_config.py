"""The run configuration record: `device`, `max_steps` and `class_list` on
the record follow `user_config` and `vision_config`, through every way of
making a new record from an old one, unless given for the record itself."""
import copy
import dataclasses
import pickle

import pytest

from korvex.common_utils.config import Config, UserConfig, VisionConfig

CLASSES = ["tench", "goldfish", "shark"]


def base():
    return Config(user_config=UserConfig(device="cpu"), vision_config=VisionConfig(class_list=CLASSES))


def replaced_vision(config, **changes):
    return dataclasses.replace(config, vision_config=dataclasses.replace(config.vision_config, **changes))


def changed_in_place(config):
    config.vision_config.max_steps = 9
    config.user_config.device = "meta"
    return config


RECORDS = {
    "made": (lambda: base(), ("cpu", 100, CLASSES)),
    "vision-config-replaced": (lambda: replaced_vision(base(), max_steps=7, class_list=["ä", "b"]),
                               ("cpu", 7, ["ä", "b"])),
    "user-config-replaced": (lambda: dataclasses.replace(base(), user_config=UserConfig(device="meta")),
                             ("meta", 100, CLASSES)),
    "sub-configs-changed-in-place": (lambda: changed_in_place(base()), ("meta", 9, CLASSES)),
    "given-for-the-record": (lambda: Config(vision_config=VisionConfig(class_list=CLASSES), device="meta",
                                            max_steps=3, class_list=["x"]), ("meta", 3, ["x"])),
    "given-then-vision-config-replaced": (
        lambda: replaced_vision(Config(vision_config=VisionConfig(class_list=CLASSES), max_steps=3),
                                max_steps=7, class_list=["y"]), ("cpu", 3, ["y"])),
    "record-fields-replaced": (lambda: dataclasses.replace(base(), device="meta", max_steps=5, class_list=["z"]),
                               ("meta", 5, ["z"])),
    "record-field-replaced-then-vision-config": (
        lambda: replaced_vision(dataclasses.replace(base(), max_steps=5), max_steps=7), ("cpu", 5, CLASSES)),
    "positional": (lambda: Config(UserConfig(), VisionConfig(), "meta", 4, ["p"]), ("meta", 4, ["p"])),
    "deep-copy-then-vision-config-replaced": (lambda: replaced_vision(copy.deepcopy(base()), max_steps=8),
                                              ("cpu", 8, CLASSES)),
    "sub-configs-given-as-none": (lambda: Config(user_config=None, vision_config=None), ("cpu", 100, None)),
    "pickled-then-vision-config-replaced": (lambda: replaced_vision(pickle.loads(pickle.dumps(base())),
                                                                    max_steps=6), ("cpu", 6, CLASSES)),
}


@pytest.mark.parametrize("make, expected", RECORDS.values(), ids=RECORDS.keys())
def test_record_fields_follow_the_sub_configs_unless_given(make, expected):
    config = make()
    assert (config.device, config.max_steps, config.class_list) == expected
    device, max_steps, class_list = expected
    assert repr(config).endswith(f"device={device!r}, max_steps={max_steps!r}, class_list={class_list!r})")


def test_records_compare_by_their_settings():
    assert base() == base() and dataclasses.replace(base()) == base()
    assert replaced_vision(base(), max_steps=7) != base()


@dataclasses.dataclass(repr=False)
class TaggedConfig(Config):
    """A user's own record: one more field, and a check of its own."""

    tag: str = "plain"

    def __post_init__(self):
        self.checked = True


class GpuConfig(Config):
    """A user's plain subclass that sets the record's own fields itself."""

    def __init__(self, tag="t", **settings):
        super().__init__(device="meta", max_steps=3, **settings)
        self.tag = tag

    def __post_init__(self):
        super().__post_init__()
        self.checked = True


SUBCLASS_RECORDS = {
    "plain-subclass": (lambda: GpuConfig(vision_config=VisionConfig(class_list=CLASSES)), ("meta", 3, CLASSES)),
    "plain-subclass-vision-config-replaced": (
        lambda: replaced_vision(GpuConfig(), max_steps=7, class_list=["ä"]), ("meta", 3, ["ä"])),
    "made": (lambda: TaggedConfig(vision_config=VisionConfig(class_list=CLASSES), tag="t"), ("cpu", 100, CLASSES)),
    "given-for-the-record": (lambda: TaggedConfig(device="meta", max_steps=3, class_list=["x"], tag="t"),
                             ("meta", 3, ["x"])),
    "vision-config-replaced": (lambda: replaced_vision(TaggedConfig(tag="t"), max_steps=7, class_list=["ä"]),
                               ("cpu", 7, ["ä"])),
    "record-field-replaced": (lambda: dataclasses.replace(TaggedConfig(tag="t"), max_steps=5), ("cpu", 5, None)),
    "given-then-followed-again": (lambda: dataclasses.replace(TaggedConfig(max_steps=5, tag="t"), max_steps=None),
                                  ("cpu", 100, None)),
}


@pytest.mark.parametrize("make, expected", SUBCLASS_RECORDS.values(), ids=SUBCLASS_RECORDS.keys())
def test_a_users_subclass_takes_the_record_fields(make, expected):
    config = make()
    assert (config.device, config.max_steps, config.class_list) == expected
    assert config.tag == "t" and config.checked


def test_a_record_pickled_by_an_earlier_version_reads_its_own_values():
    """Earlier records kept `device`, `max_steps` and `class_list` under those
    names, filled in when made: unpickled now, they read the same."""
    earlier = object.__new__(Config)
    earlier.__dict__.update(user_config=UserConfig(device="cpu"), vision_config=VisionConfig(class_list=CLASSES),
                            device="meta", max_steps=3, class_list=["x"])
    config = pickle.loads(pickle.dumps(earlier))
    assert (config.device, config.max_steps, config.class_list) == ("meta", 3, ["x"])
    assert replaced_vision(config, max_steps=7).max_steps == 3


@pytest.mark.parametrize("record_class, extra", [(Config, []), (TaggedConfig, ["tag"])], ids=["config", "subclass"])
def test_the_record_classes_show_the_names_they_take(record_class, extra):
    import inspect
    assert list(inspect.signature(record_class).parameters) == [
        "user_config", "vision_config", "device", "max_steps", "class_list", *extra]
