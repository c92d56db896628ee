"""Prints presigned S3 PUT URLs (signature v4, path-style) for fake object storage on 127.0.0.1.

    presign_put_urls.py ENDPOINT BUCKET KEY CONTENT-MD5 [KEY CONTENT-MD5 ...]

One URL per KEY, in order, each signed for its Content-MD5. The credentials are the fake store's
fixed test pair; no real account is involved.
"""
import sys

import boto3
from botocore.config import Config


def main(argv):
    if len(argv) < 5 or (len(argv) - 3) % 2 != 0:
        sys.exit(__doc__)
    endpoint, bucket, pairs = argv[1], argv[2], argv[3:]
    client = boto3.client(
        "s3",
        endpoint_url=endpoint,
        aws_access_key_id="S3RVER",
        aws_secret_access_key="S3RVER",
        region_name="us-east-1",
        config=Config(signature_version="s3v4", s3={"addressing_style": "path"}),
    )
    for key, md5 in zip(pairs[0::2], pairs[1::2]):
        print(client.generate_presigned_url(
            "put_object", Params={"Bucket": bucket, "Key": key, "ContentMD5": md5}, ExpiresIn=3600))


if __name__ == "__main__":
    main(sys.argv)
