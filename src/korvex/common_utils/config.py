"""Run configuration: the record a driver builds and hands to every phase.

A run reads its settings from one `Config` record:

- `config.user_config` (`UserConfig`): who runs and where results go
  (device, verbosity, job-service and tracker credentials, project name);
- `config.vision_config` (`VisionConfig`): how prototypes are optimised and
  logged (steps, learning rates, blur, channels, the classes of interest);
- `config.device`, `config.max_steps`, `config.class_list`: read on the record
  itself by the saliency entry points and the most verbose step log. Left at
  None they follow `user_config.device`, `vision_config.max_steps` and
  `vision_config.class_list`, whatever sub-config the record holds when they
  are read, so a record made by `dataclasses.replace` with a new
  `vision_config` reads its step count and labels. A value given for the
  record itself (to `Config`, to a subclass of it or to `dataclasses.replace`)
  stays; None given anew follows the sub-config again.

Every attribute of `vision_config` reaches the reported run configuration, so
keep secrets in `user_config`. No repr of these classes ever shows an API key.

    config = Config(
        user_config=UserConfig(verbose=2),
        vision_config=VisionConfig(class_list=["cat", "dog"], target_classes=[1],
                                   target_class_ix=[1]),
    )
"""
from dataclasses import dataclass, field, fields
from typing import Any, List, Optional, Sequence

# Fields whose values are credentials: shown only as set or not set.
SECRET_FIELDS = ("korvex_api_key", "wandb_api_key")
HIDDEN = "'***'"


def _safe_repr(record, read_through=()):
    parts = []
    for f in fields(record):
        if not f.repr:
            continue
        value = getattr(record, f.name)
        if f.name in SECRET_FIELDS and value is not None:
            shown = HIDDEN
        else:
            shown = repr(value)
        parts.append(f"{f.name}={shown}")
    parts.extend(f"{name}={getattr(record, name)!r}" for name in read_through)
    return f"{type(record).__name__}({', '.join(parts)})"


@dataclass(repr=False)
class UserConfig:
    """Settings of the person running: device, verbosity and result sinks.

    device: where the model and tensors live ("cpu", "cuda", or a device object).
    verbose: 0 logs nothing, 1 step images, 2 adds per-item metrics.
    korvex_logging: report the run to the job service (needs `korvex_api_key`).
    korvex_api_key, korvex_org_slug: job-service credentials and organisation.
    wandb_api_key, wandb_entity: experiment-tracker credentials; None means no tracker.
    project_name: the run's project name as reported.
    """

    device: Any = "cpu"
    verbose: int = 1
    korvex_logging: bool = False
    korvex_api_key: Optional[str] = None
    korvex_org_slug: Optional[str] = None
    wandb_api_key: Optional[str] = None
    wandb_entity: Optional[str] = None
    project_name: str = "korvex"

    __repr__ = _safe_repr


@dataclass(repr=False)
class VisionConfig:
    """How prototypes are optimised and logged.

    max_steps, log_freq: optimisation steps per phase; step images every
        `log_freq` steps (and at step 1).
    lr, isolation_lr: learning rate of prototype/baseline phases and of the
        isolation kinds.
    find_lr_steps, find_lr_windows, min_lr, max_lr, stop_lr_early: the
        learning-rate range test run during the first steps (0 steps: none).
    mode: "pt" (PyTorch) or "tf" (TensorFlow).
    use_blur, blur_max, blur_min: gradient blur, kernel sizes as fractions of
        the largest input dimension, shrinking from max to min (blur_max 0
        blurs no step).
    input_dim: image height and width.
    channel_ix: channel axis of a batch (1 for B, C, H, W; 3 for B, H, W, C).
    alpha_only, use_alpha: optimise only alpha channels; log alpha images.
    logit_clamp, always_update, objective_weight: optimisation switches.
    class_list: class names by output index. None labels classes by their
        index in captions and metric keys, but the entanglement table that
        ends a prototype phase and the most verbose step log need the names,
        one per output class.
    target_classes, target_class_ix: the classes of interest, by index, one
        per item.
    project_name: the tracker project.
    """

    max_steps: int = 100
    log_freq: int = 20
    lr: float = 0.1
    isolation_lr: float = 0.05
    find_lr_steps: int = 20
    find_lr_windows: int = 4
    min_lr: float = 1e-3
    max_lr: float = 1.0
    stop_lr_early: bool = True
    mode: str = "pt"
    use_blur: bool = True
    blur_max: float = 0.5
    blur_min: float = 0.01
    input_dim: Sequence[int] = (224, 224)
    channel_ix: int = 1
    alpha_only: bool = False
    use_alpha: bool = False
    logit_clamp: bool = True
    always_update: bool = False
    objective_weight: float = 1.0
    class_list: Optional[List[str]] = None
    target_classes: List[int] = field(default_factory=list)
    target_class_ix: List[int] = field(default_factory=list)
    project_name: str = "korvex"

    __repr__ = _safe_repr


# The record's own fields and the sub-config field each one follows.
FOLLOWED = {"device": ("user_config", "device"), "max_steps": ("vision_config", "max_steps"),
            "class_list": ("vision_config", "class_list")}


def _followed(name):
    """The record's field `name`: the value given for the record, else its
    sub-config's, read anew each time."""
    given = "_" + name
    part, part_field = FOLLOWED[name]

    def read(record):
        value = getattr(record, given)
        return getattr(getattr(record, part), part_field) if value is None else value

    def write(record, value):
        setattr(record, given, value)

    return property(read, write, doc=f"`{part}.{part_field}` unless given for the record itself.")


_NOT_NAMED = object()


class _GivenForTheRecord(type):
    """Lets every record class, a user's dataclass subclass included, take
    `device`, `max_steps` and `class_list` by name, as the values given for
    the record itself; the dataclass's own `__init__` knows them as `_device`
    etc. A name given anew (even as None, to follow again) wins over the
    value `dataclasses.replace` carries over."""

    def __call__(cls, *args, **kwargs):
        for name in FOLLOWED:
            if name in kwargs:
                kwargs["_" + name] = kwargs.pop(name)
        return super().__call__(*args, **kwargs)

    @property
    def __signature__(cls):
        # What help() and editors show: the names a caller gives.
        import inspect

        taken = list(inspect.signature(cls.__init__).parameters.values())[1:]
        names = {parameter.name for parameter in taken}
        shown = []
        for parameter in taken:
            if parameter.name in FOLLOWED and "_" + parameter.name in names:
                continue  # Config's own by-name form of the field below
            if parameter.name[1:] in FOLLOWED and parameter.name.startswith("_"):
                parameter = parameter.replace(name=parameter.name[1:])
            shown.append(parameter)
        return inspect.Signature(shown)


@dataclass(repr=False, init=False)
class Config(metaclass=_GivenForTheRecord):
    """The run configuration record passed first to every phase."""

    user_config: UserConfig = field(default_factory=UserConfig)
    vision_config: VisionConfig = field(default_factory=VisionConfig)
    # The values given for the record itself (None: follow the sub-config).
    # dataclasses.replace carries them over under these names.
    _device: Any = field(default=None, repr=False)
    _max_steps: Optional[int] = field(default=None, repr=False)
    _class_list: Optional[List[str]] = field(default=None, repr=False)

    # By name as well, for a subclass's own __init__ that calls this one.
    def __init__(self, user_config=None, vision_config=None, _device=None, _max_steps=None, _class_list=None, *,
                 device=_NOT_NAMED, max_steps=_NOT_NAMED, class_list=_NOT_NAMED):
        self.user_config, self.vision_config = user_config, vision_config
        self._device = _device if device is _NOT_NAMED else device
        self._max_steps = _max_steps if max_steps is _NOT_NAMED else max_steps
        self._class_list = _class_list if class_list is _NOT_NAMED else class_list
        self.__post_init__()

    def __post_init__(self):
        if self.user_config is None:
            self.user_config = UserConfig()
        if self.vision_config is None:
            self.vision_config = VisionConfig()

    def __setstate__(self, state):
        # A record pickled by an earlier version keeps these under their own
        # names, as values given for the record.
        for name in FOLLOWED:
            if name in state:
                state.setdefault("_" + name, state.pop(name))
        self.__dict__.update(state)

    device = _followed("device")
    max_steps = _followed("max_steps")
    class_list = _followed("class_list")

    def __repr__(self):
        return _safe_repr(self, read_through=FOLLOWED)
