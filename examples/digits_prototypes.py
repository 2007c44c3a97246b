"""Class prototypes of a small PyTorch CNN, end to end.

Trains a small CNN for a few seconds on scikit-learn's bundled digits (8 x 8
images, upsampled to 16 x 16), then asks korvex for one prototype per digit:
an image optimised, from grey noise, to excite that digit's logit. Writes the
step images under "korvex_files/", prints which digit the model sees in each
prototype and the entanglement table, and finishes the run.

    python examples/digits_prototypes.py [--steps 80]
"""
import argparse
import os

import numpy as np
import torch
import torch.nn.functional as F

from digits_data import DIGITS, load_digits_images, report

SIZE = 16
CLASSES = list(range(10))  # one prototype per digit


def load_digits_tensors():
    """The digits as an N x 1 x SIZE x SIZE float tensor in [0, 1], and their labels."""
    images, labels = load_digits_images()
    images = torch.from_numpy(images).unsqueeze(1)
    images = F.interpolate(images, size=(SIZE, SIZE), mode="bilinear", align_corners=False)
    return images, torch.from_numpy(labels)


def train_digits_cnn(epochs=8, seed=0):
    """A two-convolution CNN trained on every digit: about 98% training accuracy."""
    torch.manual_seed(seed)
    images, labels = load_digits_tensors()
    model = torch.nn.Sequential(
        torch.nn.Conv2d(1, 16, 3, padding=1), torch.nn.ReLU(),
        torch.nn.Conv2d(16, 32, 3, padding=1), torch.nn.ReLU(),
        torch.nn.AdaptiveAvgPool2d(4), torch.nn.Flatten(),
        torch.nn.Linear(32 * 16, 10),
    )
    optimiser = torch.optim.Adam(model.parameters(), lr=3e-3)
    for _ in range(epochs):
        for batch in torch.randperm(len(images)).split(64):
            optimiser.zero_grad()
            F.cross_entropy(model(images[batch]), labels[batch]).backward()
            optimiser.step()
    model.eval()
    with torch.no_grad():
        accuracy = (model(images).argmax(-1) == labels).float().mean().item()
    print(f"Trained the digits CNN: {accuracy:.1%} training accuracy")
    return model


def run_config(steps, project_name="digits-prototypes", **settings):
    """The run configuration of the digits examples; `settings` override the
    vision settings."""
    from korvex.common_utils.config import Config, UserConfig, VisionConfig

    # The learning-rate range test takes the first steps; a run no longer
    # than it goes without one.
    vision = dict(
        mode="pt", channel_ix=1, input_dim=(SIZE, SIZE), max_steps=steps, log_freq=20,
        lr=0.05, find_lr_steps=16 if steps > 16 else 0, find_lr_windows=4, min_lr=0.005, max_lr=0.2,
        use_blur=True, blur_max=0.25, blur_min=0.05,
        class_list=DIGITS, target_classes=CLASSES, target_class_ix=CLASSES,
    )
    vision.update(settings)
    return Config(user_config=UserConfig(device="cpu", verbose=1, project_name=project_name),
                  vision_config=VisionConfig(**vision))


def prototype_phase(model, config):
    """The prototype phase: one prototype per digit, optimised from grey noise.
    Returns the prototypes' logits and the run's Logger."""
    from korvex.vision.generation import generator

    start = torch.from_numpy(np.random.default_rng(0).uniform(0.4, 0.6, (10, 1, SIZE, SIZE)).astype("float32"))
    prototypes, logits, logger = generator(config, model, np.eye(10, dtype="float32"), start,
                                           channel_slice=np.s_[:, :1])
    return logits, logger


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=80, help="optimisation steps per prototype")
    args = parser.parse_args()

    from korvex.common_utils.console import configure_logging

    # Tiny convolutions gain nothing from many threads, and lose a lot when
    # the machine is busy.
    torch.set_num_threads(min(4, os.cpu_count() or 1))
    configure_logging()
    model = train_digits_cnn()
    logits, logger = prototype_phase(model, run_config(args.steps))

    report(CLASSES, logits, logger)


if __name__ == "__main__":
    main()
