import { test } from 'node:test';
import assert from 'node:assert/strict';
// The tests folder has no node_modules of its own: take three.js from the page's.
import { ShaderLib, UniformsUtils } from '../../page/node_modules/three/build/three.module.js';

import { createGhostScene, DOME_, shapeCode } from '../../page/src/scene.js';

test('the body grid, its index and its bounding sphere', () => {
  const view = createGhostScene();
  const geometry = view.group.children[0].geometry;
  assert.equal(geometry.getAttribute('surface').count, 2009);
  assert.equal(geometry.getAttribute('position').count, 2009);
  assert.equal(geometry.index.count, 3840 * 3);
  assert.equal(geometry.boundingSphere.radius, 2.5);
  // The glow shell draws the same geometry.
  assert.equal(view.group.children[1].geometry, geometry);
  // Last triangle of the grid: (n, m, n + 1) and (m, m + 1, n + 1) with n = 49 * 39 + 47.
  const n = 49 * 39 + 47;
  assert.deepEqual([...geometry.index.array.slice(-6)], [n, n + 49, n + 1, n + 49, n + 50, n + 1]);
  assert.match(shapeCode, new RegExp(`const float DOME_ = ${DOME_.toFixed(2)};`));
});

test("the body material's vertex shader takes its shape and normal from the shape code", () => {
  const { bodyMaterial, uniforms } = createGhostScene();
  const shader = {
    uniforms: UniformsUtils.clone(ShaderLib.standard.uniforms),
    vertexShader: ShaderLib.standard.vertexShader,
    fragmentShader: ShaderLib.standard.fragmentShader,
  };
  bodyMaterial.onBeforeCompile(shader);
  const vs = shader.vertexShader;
  assert.ok(!vs.includes('#include <beginnormal_vertex>'));
  assert.ok(!vs.includes('#include <begin_vertex>'));
  assert.ok(vs.includes('vec3 objectNormal = ghostNormal(surface);'));
  assert.ok(vs.includes('vec3 transformed = ghostShape(surface);'));
  assert.ok(vs.indexOf('vec3 ghostShape') > vs.indexOf('#include <common>'));
  assert.ok(vs.indexOf('vec3 ghostShape') < vs.indexOf('ghostShape(surface)'));
  // One update of the shared uniforms serves both materials.
  for (const name of ['uPhase', 'uWob', 'uTrail']) assert.equal(shader.uniforms[name], uniforms[name]);
});

test('face parts sit on the head, on the skirt below the equator, and never behind it', () => {
  const { addFacePart, eyes, mouth, dots, stars, rings } = createGhostScene();
  const cases = [
    { x: 0, y: 0.6, push: 0, want: [0, 0.6, 0.8] },
    { x: 0.6, y: -0.1, push: 0, want: [0.6, -0.1, 0.8] }, // on the cylinder
    { x: 0.9, y: 0.9, push: 0, want: [0.9, 0.9, 0] }, // beyond the outline
    { x: 1.2, y: -0.2, push: 0.1, want: [1.3, -0.2, 0] },
    { x: 0, y: 0.6, push: 0.5, want: [0, 0.9, 1.2] },
  ];
  for (const c of cases) {
    const part = addFacePart(null, c.x, c.y, 1, 1, 1, c.push);
    const got = part.position.toArray();
    got.forEach((v, i) => assert.ok(Math.abs(v - c.want[i]) < 1e-9, `${JSON.stringify(c)}: ${got}`));
  }
  assert.deepEqual(eyes[0].baseScale.toArray(), [0.11, 0.155, 0.06]);
  assert.deepEqual(mouth.baseScale.toArray(), [0.07, 0.035, 0.03]);
  assert.ok([...dots, ...stars, ...rings].every((d) => !d.visible && d.parent && d.parent.isScene));
});
