"""Run configuration: the record a driver builds and hands to every phase.

A run reads its settings from one `Config` record:

- `config.user_config` (`UserConfig`): who runs and where results go
  (device, verbosity, job-service and tracker credentials, project name);
- `config.vision_config` (`VisionConfig`): how prototypes are optimised and
  logged (steps, learning rates, blur, channels, the classes of interest);
- `config.device`, `config.max_steps`, `config.class_list`: read on the record
  itself by the saliency entry points and the most verbose step log. Left at
  None they are taken from `user_config.device`, `vision_config.max_steps`
  and `vision_config.class_list` when the record is made.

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


def _safe_repr(record):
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


@dataclass(repr=False)
class Config:
    """The run configuration record passed first to every phase."""

    user_config: UserConfig = field(default_factory=UserConfig)
    vision_config: VisionConfig = field(default_factory=VisionConfig)
    device: Any = None
    max_steps: Optional[int] = None
    class_list: Optional[List[str]] = None

    def __post_init__(self):
        if self.device is None:
            self.device = self.user_config.device
        if self.max_steps is None:
            self.max_steps = self.vision_config.max_steps
        if self.class_list is None:
            self.class_list = self.vision_config.class_list

    __repr__ = _safe_repr
