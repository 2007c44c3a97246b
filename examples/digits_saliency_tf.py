"""Saliency map of a small Keras CNN on one real digit, on TensorFlow.

Trains the digits CNN of the TensorFlow prototype example, picks a real image
of a digit and asks korvex which pixels drive the model's logit for that digit.
The saliency search hands the model batches laid out B x C x H x W, as on
PyTorch, while a Keras model expects channels last: the small ChannelsLast
wrapper below turns each batch around. The map is not returned: korvex writes
it as the alpha channel of a PNG under "korvex_files/"; this example reads it
back and prints it next to the digit.

    python examples/digits_saliency_tf.py [--digit 4] [--max-depth -1]
"""
import argparse
import os

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import numpy as np  # noqa: E402
from digits_data import DIGITS, load_digits_images, print_saliency, saliency_png  # noqa: E402
from digits_prototypes_tf import train_digits_cnn  # noqa: E402


class ChannelsLast:
    """A Keras model seen through B x C x H x W batches: each batch is
    transposed to B x H x W x C before the model sees it. `trainable` is the
    model's own, which the saliency search switches off."""

    def __init__(self, model):
        self.model = model

    @property
    def trainable(self):
        return self.model.trainable

    @trainable.setter
    def trainable(self, value):
        self.model.trainable = value

    def __call__(self, images):
        import tensorflow as tf

        return self.model(tf.transpose(images, [0, 2, 3, 1]), training=False)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--digit", type=int, default=4, help="explain the first real image of this digit")
    parser.add_argument("--max-depth", type=int, default=-1,
                        help="refinement depths, each doubling the cells per side (-1: as deep as the image allows)")
    args = parser.parse_args()

    from korvex.common_utils.config import Config, UserConfig, VisionConfig
    from korvex.common_utils.console import configure_logging
    from korvex.vision.attribution_tf import hierarchical_perturbation

    configure_logging()
    model = train_digits_cnn()
    images, labels = load_digits_images()
    index = int(np.flatnonzero(labels == args.digit)[0])
    image = images[index][None, None]  # a batch of one, B x C x H x W, as the saliency search wants it

    # Unlike the TensorFlow generator (channel_ix 3), the saliency search and
    # the images it logs are B x C x H x W: channel_ix 1, also on TensorFlow.
    config = Config(
        user_config=UserConfig(device="CPU", verbose=1, project_name="digits-saliency-tf"),
        vision_config=VisionConfig(mode="tf", channel_ix=1, input_dim=(8, 8), max_steps=100,
                                   class_list=DIGITS, target_classes=[args.digit], target_class_ix=[args.digit]),
    )
    target_mask = np.eye(10, dtype="float32")[[args.digit]]  # one row per explained class
    blends, logits, logger = hierarchical_perturbation(config, ChannelsLast(model), target_mask, image,
                                                       substrate="fade", max_depth=args.max_depth)
    logger.finish()

    import tensorflow as tf

    probability = float(tf.nn.softmax(ChannelsLast(model)(image))[0, args.digit])
    print_saliency(saliency_png(config, 0, DIGITS[args.digit]), args.digit, probability)


if __name__ == "__main__":
    main()
