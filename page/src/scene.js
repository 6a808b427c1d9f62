// The ghost's picture: renderer, camera, lights, the body shaped on the graphics device from a
// fixed (u, v) grid, its glow shell, the face and the three mood decorations.
import {
  AdditiveBlending,
  AmbientLight,
  BackSide,
  BufferAttribute,
  BufferGeometry,
  Color,
  DirectionalLight,
  DoubleSide,
  Group,
  Mesh,
  MeshBasicMaterial,
  MeshStandardMaterial,
  PerspectiveCamera,
  Quaternion,
  RingGeometry,
  Scene,
  ShaderMaterial,
  Shape,
  ShapeGeometry,
  Sphere,
  SphereGeometry,
  Vector3,
  Vector4,
  WebGLRenderer,
} from 'three';

export const GLOW = 0x8b7bff;
export const CANVAS_SIZE = 360;
export const ANCHOR = { x: 450, y: 240 };

// The dome's share of v: above it the head is a hemisphere, below it the skirt hangs.
export const DOME_ = 0.42;

const GRID_U = 49;
const GRID_V = 41;

export const shapeCode = /* glsl */ `
attribute vec2 surface;
uniform vec4 uPhase;
uniform float uWob;
uniform vec3 uTrail;
const float DOME_ = ${DOME_.toFixed(2)};

vec3 ghostShape(vec2 s) {
  float u = s.x;
  float v = s.y;
  float ang = 6.283185307179586 * u;
  float c3 = cos(3.0 * ang);
  float s3 = sin(3.0 * ang);
  float lobe = sqrt(abs(c3 * uPhase.x - s3 * uPhase.y));
  float hem = 0.82 + 0.42 * lobe + 0.04 * uWob * (s3 * uPhase.z + c3 * uPhase.w);
  float r;
  float y;
  float w;
  if (v <= DOME_) {
    float a = (v / DOME_) * 1.5707963267948966;
    r = sin(a);
    y = cos(a);
    w = 0.0;
  } else if (v <= 0.84) {
    float k = (v - DOME_) / (0.84 - DOME_);
    r = 1.0 + 0.1 * k * k;
    y = -k * hem;
    w = k;
  } else {
    float k = (v - 0.84) / 0.16;
    r = 1.1 * (1.0 - k);
    y = -hem + (hem - 0.78) * sin(k * 1.5707963267948966);
    w = 1.0;
  }
  return vec3(r * sin(ang), y, r * cos(ang)) + uTrail * (w * w);
}

vec3 ghostNormal(vec2 s) {
  const float E = 0.002;
  vec3 p = ghostShape(s);
  vec3 n = cross(ghostShape(s + vec2(0.0, E)) - p, ghostShape(s + vec2(E, 0.0)) - p);
  float len = length(n);
  if (len < 1e-7) return s.y < 0.5 ? vec3(0.0, 1.0, 0.0) : vec3(0.0, -1.0, 0.0);
  return n / len;
}
`;

const glowVertex = /* glsl */ `
${shapeCode}
varying vec3 vN;
varying vec3 vV;
void main() {
  vec4 mv = modelViewMatrix * vec4(ghostShape(surface), 1.0);
  vN = normalize(normalMatrix * ghostNormal(surface));
  vV = normalize(-mv.xyz);
  gl_Position = projectionMatrix * mv;
}
`;

const glowFragment = /* glsl */ `
uniform vec3 uColor;
uniform float uStrength;
varying vec3 vN;
varying vec3 vV;
void main() {
  float f = pow(max(1.0 - abs(dot(vN, vV)), 0.0), 3.0);
  gl_FragColor = vec4(uColor, f * 0.35 * uStrength);
}
`;

// The parametric grid; the real positions exist only in the vertex shader.
export function createBodyGeometry() {
  const geometry = new BufferGeometry();
  const count = GRID_U * GRID_V;
  const surface = new Float32Array(count * 2);
  for (let j = 0; j < GRID_V; j++) {
    for (let i = 0; i < GRID_U; i++) {
      const n = GRID_U * j + i;
      surface[2 * n] = i / (GRID_U - 1);
      surface[2 * n + 1] = j / (GRID_V - 1);
    }
  }
  const index = [];
  for (let j = 0; j < GRID_V - 1; j++) {
    for (let i = 0; i < GRID_U - 1; i++) {
      const n = GRID_U * j + i;
      const m = n + GRID_U;
      index.push(n, m, n + 1, m, m + 1, n + 1);
    }
  }
  geometry.setAttribute('surface', new BufferAttribute(surface, 2));
  geometry.setAttribute('position', new BufferAttribute(new Float32Array(count * 3), 3));
  geometry.setIndex(index);
  // The zero positions say nothing of the shape, so culling gets a sphere that holds it.
  geometry.boundingSphere = new Sphere(new Vector3(0, 0, 0), 2.5);
  return geometry;
}

function starShape() {
  const shape = new Shape();
  for (let k = 0; k < 10; k++) {
    const angle = (k / 10) * 2 * Math.PI - Math.PI / 2;
    const radius = k % 2 === 0 ? 1 : 0.45;
    const x = radius * Math.cos(angle);
    const y = radius * Math.sin(angle);
    if (k === 0) shape.moveTo(x, y);
    else shape.lineTo(x, y);
  }
  shape.closePath();
  return shape;
}

// Everything but the renderer, so that the scene graph can be built without a graphics device.
export function createGhostScene() {
  const scene = new Scene();
  const camera = new PerspectiveCamera(30, 1, 1, 20000);
  camera.position.set(0, 0, CANVAS_SIZE / 2 / Math.tan((15 * Math.PI) / 180));
  camera.lookAt(0, 0, 0);

  scene.add(new AmbientLight(0xffffff, 0.85));
  const key = new DirectionalLight(0xffffff, 1.3);
  key.position.set(-1, 1.4, 2);
  scene.add(key);
  const rim = new DirectionalLight(GLOW, 2.2);
  rim.position.set(1.2, -0.3, -2);
  scene.add(rim);

  const uniforms = {
    uPhase: { value: new Vector4(1, 0, 1, 0) },
    uWob: { value: 1 },
    uTrail: { value: new Vector3(0, 0, 0) },
  };

  const group = new Group();
  group.rotation.order = 'YXZ';
  scene.add(group);

  const bodyGeometry = createBodyGeometry();
  const bodyMaterial = new MeshStandardMaterial({
    color: 0xf4f1ff,
    emissive: 0x6b5cff,
    emissiveIntensity: 0.07,
    roughness: 0.38,
    transparent: true,
    opacity: 0.95,
    side: DoubleSide,
  });
  bodyMaterial.onBeforeCompile = (shader) => {
    Object.assign(shader.uniforms, uniforms);
    shader.vertexShader = shader.vertexShader
      .replace('#include <common>', `#include <common>\n${shapeCode}`)
      .replace('#include <beginnormal_vertex>', 'vec3 objectNormal = ghostNormal(surface);')
      .replace('#include <begin_vertex>', 'vec3 transformed = ghostShape(surface);');
  };
  const body = new Mesh(bodyGeometry, bodyMaterial);
  group.add(body);

  const glowUniforms = {
    uColor: { value: new Color(GLOW) },
    uStrength: { value: 1 },
    ...uniforms,
  };
  const glowMaterial = new ShaderMaterial({
    uniforms: glowUniforms,
    vertexShader: glowVertex,
    fragmentShader: glowFragment,
    transparent: true,
    blending: AdditiveBlending,
    depthWrite: false,
    side: BackSide,
  });
  const glow = new Mesh(bodyGeometry, glowMaterial);
  glow.scale.setScalar(1.12);
  group.add(glow);

  const sphere = new SphereGeometry(1, 24, 16);
  const forward = new Vector3(0, 0, 1);
  function addFacePart(material, x, y, sx, sy, sz, push = 0) {
    // Above the equator the head is the unit sphere; at and below it, the top of the skirt is
    // the unit cylinder.
    const z = y > 0 ? Math.sqrt(Math.max(1 - x * x - y * y, 0)) : Math.sqrt(Math.max(1 - x * x, 0));
    const normal = y > 0 ? new Vector3(x, y, z).normalize() : new Vector3(x, 0, z).normalize();
    const part = new Mesh(sphere, material);
    part.position.set(x, y, z).addScaledVector(normal, push);
    part.quaternion.copy(new Quaternion().setFromUnitVectors(forward, normal));
    part.scale.set(sx, sy, sz);
    part.baseScale = part.scale.clone();
    group.add(part);
    return part;
  }

  const dark = new MeshStandardMaterial({ color: 0x1d1638, roughness: 0.2 });
  const light = new MeshBasicMaterial({ color: 0xffffff });
  const cheek = new MeshBasicMaterial({ color: 0xff9ec7, transparent: true, opacity: 0.45 });
  const eyes = [
    addFacePart(dark, -0.3, 0.2, 0.11, 0.155, 0.06),
    addFacePart(dark, 0.3, 0.2, 0.11, 0.155, 0.06),
  ];
  const highlights = [
    addFacePart(light, -0.335, 0.26, 0.032, 0.032, 0.02, 0.05),
    addFacePart(light, 0.265, 0.26, 0.032, 0.032, 0.02, 0.05),
  ];
  const mouth = addFacePart(dark, 0, -0.06, 0.07, 0.035, 0.03);
  const cheeks = [
    addFacePart(cheek, -0.52, -0.02, 0.12, 0.06, 0.02, 0.01),
    addFacePart(cheek, 0.52, -0.02, 0.12, 0.06, 0.02, 0.01),
  ];

  // Decorations stand in the scene itself, so they neither turn nor stretch with the ghost.
  const dotMaterial = new MeshBasicMaterial({ color: GLOW });
  const dots = [0, 1, 2].map(() => {
    const dot = new Mesh(sphere, dotMaterial);
    dot.scale.setScalar(4);
    return dot;
  });
  const star = starShape();
  const starMaterial = new MeshBasicMaterial({ color: 0xffd84d, side: DoubleSide });
  const stars = [0, 1, 2].map(() => {
    const mesh = new Mesh(new ShapeGeometry(star), starMaterial);
    mesh.scale.setScalar(7);
    return mesh;
  });
  const ring = new RingGeometry(0.97, 1, 72);
  const rings = [0, 1, 2].map(
    () =>
      new Mesh(ring, new MeshBasicMaterial({ color: GLOW, transparent: true, depthWrite: false })),
  );
  for (const mesh of [...dots, ...stars, ...rings]) {
    mesh.visible = false;
    scene.add(mesh);
  }

  return {
    scene,
    camera,
    group,
    uniforms: glowUniforms,
    bodyMaterial,
    glowMaterial,
    addFacePart,
    eyes,
    highlights,
    mouth,
    cheeks,
    dots,
    stars,
    rings,
  };
}

// The scene drawn into a 360 x 360 canvas centred on the window's ghost anchor.
export function createRenderedScene(stage) {
  const view = createGhostScene();
  const renderer = new WebGLRenderer({ antialias: true, alpha: true, powerPreference: 'low-power' });
  renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 1.5));
  renderer.setClearColor(0x000000, 0);
  renderer.setSize(CANVAS_SIZE, CANVAS_SIZE);
  renderer.domElement.style.left = `${ANCHOR.x - CANVAS_SIZE / 2}px`;
  renderer.domElement.style.top = `${ANCHOR.y - CANVAS_SIZE / 2}px`;
  stage.appendChild(renderer.domElement);
  view.render = () => renderer.render(view.scene, view.camera);
  return view;
}
