#!/usr/bin/env python3
"""Describes one picture with a local vision-language model, or downloads the model (--warmup)."""
import argparse
import json
import os
import sys
import warnings

warnings.filterwarnings("ignore")
os.environ.setdefault("TRANSFORMERS_VERBOSITY", "error")

MODEL_ID = "microsoft/Florence-2-base-ft"
REVISION = "@REVISION@"


def load():
    if not REVISION:
        raise SystemExit("The picture model revision is not pinned in this build.")
    import torch
    from transformers import AutoModelForCausalLM, AutoProcessor

    cuda = torch.cuda.is_available()
    device = "cuda" if cuda else "cpu"
    dtype = torch.float16 if cuda else torch.float32
    kwargs = dict(trust_remote_code=True, revision=REVISION, torch_dtype=dtype)
    try:
        model = AutoModelForCausalLM.from_pretrained(MODEL_ID, attn_implementation="eager", **kwargs)
    except TypeError:
        model = AutoModelForCausalLM.from_pretrained(MODEL_ID, **kwargs)
    model = model.to(device).eval()
    processor = AutoProcessor.from_pretrained(MODEL_ID, trust_remote_code=True, revision=REVISION)
    return model, processor, device, dtype


def run_task(model, processor, device, dtype, image, task):
    import torch

    inputs = processor(text=task, images=image, return_tensors="pt").to(device, dtype)
    with torch.no_grad():
        ids = model.generate(input_ids=inputs["input_ids"], pixel_values=inputs["pixel_values"],
                             max_new_tokens=1024, num_beams=3, do_sample=False)
    text = processor.batch_decode(ids, skip_special_tokens=False)[0]
    return processor.post_process_generation(text, task=task, image_size=(image.width, image.height))


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--warmup", action="store_true")
    parser.add_argument("--image")
    args, _ = parser.parse_known_args()
    if not args.warmup and not args.image:
        sys.stderr.write("Need --image or --warmup\n")
        return 2
    model, processor, device, dtype = load()
    if args.warmup:
        ready = os.path.join(os.path.expanduser("~"), ".lirvex", "models", "florence2")
        os.makedirs(ready, exist_ok=True)
        with open(os.path.join(ready, ".ready"), "w", encoding="utf-8") as f:
            f.write("ok\n")
        print(json.dumps({"ok": True, "warmup": True}))
        return 0
    from PIL import Image

    image = Image.open(args.image).convert("RGB")
    caption, objects, ocr = "", [], []
    try:
        r = run_task(model, processor, device, dtype, image, "<MORE_DETAILED_CAPTION>")
        caption = str(r.get("<MORE_DETAILED_CAPTION>", "") or "").strip()
    except Exception as e:  # noqa: BLE001
        sys.stderr.write(f"caption failed: {e}\n")
    try:
        r = run_task(model, processor, device, dtype, image, "<OD>").get("<OD>", {})
        for box, label in zip(r.get("bboxes", []), r.get("labels", [])):
            objects.append({"label": str(label), "box": [float(v) for v in box]})
    except Exception as e:  # noqa: BLE001
        sys.stderr.write(f"od failed: {e}\n")
    try:
        r = run_task(model, processor, device, dtype, image, "<OCR_WITH_REGION>").get("<OCR_WITH_REGION>", {})
        for quad, label in zip(r.get("quad_boxes", []), r.get("labels", [])):
            text = str(label).replace("</s>", "").replace("<s>", "").strip()
            if text:
                ocr.append({"text": text, "quad": [float(v) for v in quad]})
    except Exception as e:  # noqa: BLE001
        sys.stderr.write(f"ocr failed: {e}\n")
    print(json.dumps({"caption": caption, "objects": objects, "ocr": ocr, "width": image.width,
                      "height": image.height, "engine": "lirvex-local-vision"}, ensure_ascii=False))
    return 0


if __name__ == "__main__":
    sys.exit(main())
