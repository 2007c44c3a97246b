"""Saliency map of a small PyTorch CNN on one real digit.

Trains the digits CNN of the prototype example, picks a real image of a digit
and asks korvex which pixels drive the model's logit for that digit. The map is
not returned: korvex writes it as the alpha channel of a PNG under
"korvex_files/". This example tells you the file, reads the map back from it
and prints it next to the digit.

    python examples/digits_saliency.py [--digit 4] [--max-depth -1]
"""
import argparse
import os

import numpy as np
import torch

from digits_data import DIGITS, print_saliency, saliency_png
from digits_prototypes import SIZE, load_digits_tensors, train_digits_cnn


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--digit", type=int, default=4, help="explain the first real image of this digit")
    parser.add_argument("--max-depth", type=int, default=-1,
                        help="refinement depths, each doubling the cells per side (-1: as deep as the image allows)")
    args = parser.parse_args()

    from korvex.common_utils.config import Config, UserConfig, VisionConfig
    from korvex.common_utils.console import configure_logging
    from korvex.vision.saliency import hierarchical_perturbation

    torch.set_num_threads(min(4, os.cpu_count() or 1))
    configure_logging()
    model = train_digits_cnn()
    images, labels = load_digits_tensors()
    index = int(torch.nonzero(labels == args.digit)[0])
    image = images[index:index + 1]  # a batch of one, B x C x H x W

    # The saliency functions read the batch as B x C x H x W on both
    # frameworks, and the Logger writes its images along channel_ix: 1.
    config = Config(
        user_config=UserConfig(device="cpu", verbose=1, project_name="digits-saliency"),
        vision_config=VisionConfig(mode="pt", channel_ix=1, input_dim=(SIZE, SIZE), max_steps=100,
                                   class_list=DIGITS, target_classes=[args.digit], target_class_ix=[args.digit]),
    )
    target_mask = np.eye(10, dtype="float32")[[args.digit]]  # one row per explained class
    blends, logits, logger = hierarchical_perturbation(config, model, target_mask, image, substrate="fade",
                                                       max_depth=args.max_depth)
    logger.finish()

    with torch.no_grad():
        probability = torch.softmax(model(image), -1)[0, args.digit].item()
    print_saliency(saliency_png(config, 0, DIGITS[args.digit]), args.digit, probability)


if __name__ == "__main__":
    main()
