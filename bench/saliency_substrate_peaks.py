"""Where a saliency map's peak falls on the digits, "noise" against "fade".

Trains the PyTorch digits example's CNN, then maps the first real image of
each digit with each substrate and counts the digits whose map peaks on the
digit's ink (a pixel brighter than half the image's brightest). The README's
saliency section quotes these counts, the reason the examples use "fade".

    scripts/dev python bench/saliency_substrate_peaks.py
"""
import os
import sys
import tempfile
from pathlib import Path

import numpy as np
import torch

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

from digits_data import DIGITS, read_saliency_png, saliency_png  # noqa: E402
from digits_prototypes import SIZE, load_digits_tensors, train_digits_cnn  # noqa: E402


def peaks_on_ink(model, images, labels, substrate):
    from korvex.common_utils.config import Config, UserConfig, VisionConfig
    from korvex.vision.saliency import hierarchical_perturbation

    on_ink = 0
    for digit in range(10):
        torch.manual_seed(digit)  # the "noise" substrate draws from torch's generator
        index = int(torch.nonzero(labels == digit)[0])
        image = images[index:index + 1]
        config = Config(user_config=UserConfig(device="cpu", verbose=1),
                        vision_config=VisionConfig(mode="pt", channel_ix=1, input_dim=(SIZE, SIZE), max_steps=100,
                                                   class_list=DIGITS, target_classes=[digit],
                                                   target_class_ix=[digit]))
        _, _, logger = hierarchical_perturbation(config, model, np.eye(10, dtype="float32")[[digit]], image,
                                                 substrate=substrate)
        logger.finish()
        _, saliency = read_saliency_png(saliency_png(config, 0, DIGITS[digit]))
        ink = image[0, 0].numpy()
        on_ink += bool(ink[np.unravel_index(np.argmax(saliency), saliency.shape)] > 0.5 * ink.max())
    return on_ink


def main():
    torch.set_num_threads(min(4, os.cpu_count() or 1))
    model = train_digits_cnn()
    images, labels = load_digits_tensors()
    os.chdir(tempfile.mkdtemp())
    for substrate in ("noise", "fade"):
        print(f"{substrate:>5}: the map peaks on the digit's ink for {peaks_on_ink(model, images, labels, substrate)}"
              "/10 digits")


if __name__ == "__main__":
    main()
